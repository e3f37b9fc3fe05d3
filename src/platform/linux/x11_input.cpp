#include "platform/linux/x11_input.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <sched.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace larkspire::platform::linux {

void InjectionLedger::record(Kind kind, std::uint32_t detail)
{
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    while (!m_entries.empty() && now - m_entries.front().at > max_age)
        m_entries.pop_front();
    m_entries.push_back({ kind, detail, now });
}

bool InjectionLedger::take(Kind kind, std::uint32_t detail)
{
    auto const now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_mutex);
    while (!m_entries.empty() && now - m_entries.front().at > max_age)
        m_entries.pop_front();
    auto const found = std::ranges::find_if(
        m_entries, [&](Entry const& entry) { return entry.kind == kind && entry.detail == detail; });
    if (found == m_entries.end())
        return false;
    m_entries.erase(found);
    return true;
}

namespace {

constexpr std::chrono::seconds spare_lifetime { 2 };
constexpr std::chrono::milliseconds spare_settle { 20 };

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct FreeX {
    void operator()(void* data) const { XFree(data); }
};

// The keysym of each of our key codes; 0 where there is none.
constexpr KeySym keysym_of(std::uint8_t code)
{
    if (code >= 0x30 && code <= 0x39)
        return XK_0 + (code - 0x30);
    if (code >= 0x41 && code <= 0x5A)
        return XK_a + (code - 0x41);
    if (code >= 0x60 && code <= 0x69)
        return XK_KP_0 + (code - 0x60);
    if (code >= 0x70 && code <= 0x87)
        return XK_F1 + (code - 0x70);
    switch (code) {
    case 0x08:
        return XK_BackSpace;
    case 0x09:
        return XK_Tab;
    case 0x0C:
        return XK_Clear;
    case 0x0D:
        return XK_Return;
    case 0x10:
        return XK_Shift_L;
    case 0x11:
        return XK_Control_L;
    case 0x12:
        return XK_Alt_L;
    case 0x13:
        return XK_Pause;
    case 0x14:
        return XK_Caps_Lock;
    case 0x15:
        return XK_Hangul;
    case 0x17:
        return XK_Hangul_Jeonja;
    case 0x18:
        return XK_Hangul_End;
    case 0x19:
        return XK_Hangul_Hanja;
    case 0x1B:
        return XK_Escape;
    case 0x1C:
        return XK_Henkan;
    case 0x1D:
        return XK_Muhenkan;
    case 0x1F:
        return XK_Mode_switch;
    case 0x20:
        return XK_space;
    case 0x21:
        return XK_Prior;
    case 0x22:
        return XK_Next;
    case 0x23:
        return XK_End;
    case 0x24:
        return XK_Home;
    case 0x25:
        return XK_Left;
    case 0x26:
        return XK_Up;
    case 0x27:
        return XK_Right;
    case 0x28:
        return XK_Down;
    case 0x29:
        return XK_Select;
    case 0x2A:
        return XK_Print;
    case 0x2B:
        return XK_Execute;
    case 0x2C:
        return XK_Print;
    case 0x2D:
        return XK_Insert;
    case 0x2E:
        return XK_Delete;
    case 0x2F:
        return XK_Help;
    case 0x5B:
        return XK_Super_L;
    case 0x5C:
        return XK_Super_R;
    case 0x5D:
        return XK_Menu;
    case 0x5F:
        return 0x1008FF2F; // XF86Sleep
    case 0x6A:
        return XK_KP_Multiply;
    case 0x6B:
        return XK_KP_Add;
    case 0x6C:
        return XK_KP_Separator;
    case 0x6D:
        return XK_KP_Subtract;
    case 0x6E:
        return XK_KP_Decimal;
    case 0x6F:
        return XK_KP_Divide;
    case 0x90:
        return XK_Num_Lock;
    case 0x91:
        return XK_Scroll_Lock;
    case 0xA0:
        return XK_Shift_L;
    case 0xA1:
        return XK_Shift_R;
    case 0xA2:
        return XK_Control_L;
    case 0xA3:
        return XK_Control_R;
    case 0xA4:
        return XK_Alt_L;
    case 0xA5:
        return XK_Alt_R;
    // The media and browser keys' XF86 keysyms.
    case 0xA6:
        return 0x1008FF26;
    case 0xA7:
        return 0x1008FF27;
    case 0xA8:
        return 0x1008FF29;
    case 0xA9:
        return 0x1008FF28;
    case 0xAA:
        return 0x1008FF1B;
    case 0xAB:
        return 0x1008FF30;
    case 0xAC:
        return 0x1008FF18;
    case 0xAD:
        return 0x1008FF12;
    case 0xAE:
        return 0x1008FF11;
    case 0xAF:
        return 0x1008FF13;
    case 0xB0:
        return 0x1008FF17;
    case 0xB1:
        return 0x1008FF16;
    case 0xB2:
        return 0x1008FF15;
    case 0xB3:
        return 0x1008FF14;
    case 0xB4:
        return 0x1008FF19;
    case 0xB5:
        return 0x1008FF32;
    case 0xB6:
        return 0x1008FF33;
    case 0xB7:
        return 0x1008FF1D;
    // Punctuation keys where a US layout has them.
    case 0xBA:
        return XK_semicolon;
    case 0xBB:
        return XK_equal;
    case 0xBC:
        return XK_comma;
    case 0xBD:
        return XK_minus;
    case 0xBE:
        return XK_period;
    case 0xBF:
        return XK_slash;
    case 0xC0:
        return XK_grave;
    case 0xDB:
        return XK_bracketleft;
    case 0xDC:
        return XK_backslash;
    case 0xDD:
        return XK_bracketright;
    case 0xDE:
        return XK_apostrophe;
    case 0xE2:
        return XK_less;
    default:
        return 0;
    }
}

// Our key code of a key that has this keysym: a letter, a digit, space, or the punctuation of a US layout's key.
std::optional<std::uint8_t> code_of_keysym(KeySym keysym)
{
    if (keysym >= XK_a && keysym <= XK_z)
        return static_cast<std::uint8_t>(0x41 + (keysym - XK_a));
    if (keysym >= XK_0 && keysym <= XK_9)
        return static_cast<std::uint8_t>(0x30 + (keysym - XK_0));
    for (std::uint8_t code : { 0x20, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xDB, 0xDC, 0xDD, 0xDE, 0xE2 }) {
        if (keysym_of(code) == keysym)
            return code;
    }
    return std::nullopt;
}

// Our punctuation key codes name the keys where a US keyboard has that punctuation (by their XKB names), so
// that another layout's characters on those keys (a German ß, + or #) have a code too.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 12> us_places { {
    { 0xBA, "AC10" },
    { 0xBB, "AE12" },
    { 0xBC, "AB08" },
    { 0xBD, "AE11" },
    { 0xBE, "AB09" },
    { 0xBF, "AB10" },
    { 0xC0, "TLDE" },
    { 0xDB, "AD11" },
    { 0xDC, "BKSL" },
    { 0xDD, "AD12" },
    { 0xDE, "AC11" },
    { 0xE2, "LSGT" },
} };

// The keysym of a Unicode character: Latin-1 characters are their own keysyms, the others 0x1000000 + the code
// point; control characters that have keys of their own are those keys.
KeySym keysym_of_character(char32_t character)
{
    switch (character) {
    case U'\b':
        return XK_BackSpace;
    case U'\t':
        return XK_Tab;
    case U'\n':
    case U'\r':
        return XK_Return;
    case 0x1B:
        return XK_Escape;
    case 0x7F:
        return XK_Delete;
    default:
        break;
    }
    if ((character >= 0x20 && character <= 0x7E) || (character >= 0xA0 && character <= 0xFF))
        return character;
    return 0x1000000 + character;
}

// The core keyboard map and the XKB names of its keys, read once at the start of a call instead of at every key
// event, and kept up to date with our own changes to the spare keycodes.
struct KeyboardMap {
    int min_keycode = 8;
    int max_keycode = 255;
    int per = 0; // Keysyms per keycode.
    std::vector<KeySym> keysyms;
    std::vector<std::string> names; // By keycode − min_keycode; empty without XKB.

    KeySym at(int keycode, int column) const
    {
        if (keycode < min_keycode || keycode > max_keycode || column < 0 || column >= per)
            return NoSymbol;
        return keysyms[static_cast<std::size_t>((keycode - min_keycode) * per + column)];
    }
    bool is_empty(int keycode) const
    {
        for (int column = 0; column < per; ++column) {
            if (at(keycode, column) != NoSymbol)
                return false;
        }
        return true;
    }
    // The whole row: `keysym` in the first two columns (NoSymbol clears it).
    void set(int keycode, KeySym keysym)
    {
        for (int column = 0; column < per; ++column)
            keysyms[static_cast<std::size_t>((keycode - min_keycode) * per + column)] = column < 2 ? keysym : NoSymbol;
    }
    std::string_view name_of(int keycode) const
    {
        auto const index = static_cast<std::size_t>(keycode - min_keycode);
        return index < names.size() ? std::string_view(names[index]) : std::string_view();
    }
    std::optional<int> named(std::string_view name) const
    {
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (names[index] == name)
                return min_keycode + static_cast<int>(index);
        }
        return std::nullopt;
    }
};

} // namespace

struct X11Input::Connection {
    std::unique_ptr<Display, CloseDisplay> display;
    std::shared_ptr<InjectionLedger> ledger;
    int min_keycode = 8;
    int max_keycode = 255;
    KeyboardMap map;
    // Spare keycodes that we bound to a keysym (with when), and those of them held down by us.
    std::map<int, KeySym> bound;
    std::map<int, std::chrono::steady_clock::time_point> bound_at;
    std::set<int> held;
    std::size_t bindings = 0; // Spare keycodes bound so far.

    Display* dpy() const { return display.get(); }

    // Reads the keyboard map of the server; an unreadable one is empty, so that every key needs a spare keycode.
    void load_map()
    {
        map.min_keycode = min_keycode;
        map.max_keycode = max_keycode;
        int per = 0;
        int const count = max_keycode - min_keycode + 1;
        std::unique_ptr<KeySym, FreeX> keysyms(
            XGetKeyboardMapping(dpy(), static_cast<::KeyCode>(min_keycode), count, &per));
        map.per = keysyms ? per : 0;
        map.keysyms.assign(keysyms.get(), keysyms.get() + static_cast<std::size_t>(count * map.per));
        map.names.clear();
        if (XkbDescPtr xkb = XkbGetMap(dpy(), 0, XkbUseCoreKbd)) {
            if (XkbGetNames(dpy(), XkbKeyNamesMask, xkb) == Success && xkb->names && xkb->names->keys) {
                for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
                    if (keycode < xkb->min_key_code || keycode > xkb->max_key_code) {
                        map.names.emplace_back();
                        continue;
                    }
                    char const* name = xkb->names->keys[keycode].name;
                    map.names.emplace_back(name, strnlen(name, XkbKeyNameLength));
                }
            }
            XkbFreeKeyboard(xkb, 0, True);
        }
    }

    // The first keycode, other than our spare ones, with the keysym in this column.
    std::optional<int> find(KeySym keysym, int column) const
    {
        if (keysym == NoSymbol)
            return std::nullopt;
        for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
            if (map.at(keycode, column) == keysym && !bound.contains(keycode))
                return keycode;
        }
        return std::nullopt;
    }

    // The keycode and column (0 unshifted, 1 shifted) of a keysym in the current core map; none when absent.
    std::optional<std::pair<int, int>> find(KeySym keysym) const
    {
        for (int column : { 0, 1 }) {
            if (auto keycode = find(keysym, column))
                return std::pair(*keycode, column);
        }
        return std::nullopt;
    }

    // The key that chooses the third level (AltGr on the keyboard; on X11 Ctrl+Alt is not it), and the column
    // of the core map that it reaches: ISO_Level3_Shift the third and fourth levels of the first group (columns
    // 4 and 5); where the map has none, Mode_switch the second group (columns 2 and 3).
    struct LevelChooser {
        int keycode;
        int column;
    };
    std::optional<LevelChooser> level_chooser() const
    {
        if (auto keycode = find(XK_ISO_Level3_Shift, 0))
            return LevelChooser { *keycode, 4 };
        if (auto keycode = find(XK_Mode_switch, 0))
            return LevelChooser { *keycode, 2 };
        return std::nullopt;
    }

    // The keycode that one of our key codes presses in the map as it is, binding nothing; none when the key
    // needs a spare keycode.
    std::optional<int> keycode_of(std::uint8_t code) const
    {
        if (code == value_of(KeyCode::LevelThree)) {
            auto const chooser = level_chooser();
            return chooser ? std::optional(chooser->keycode) : std::nullopt;
        }
        for (auto const& [place_code, name] : us_places) {
            if (place_code != code)
                continue;
            if (auto keycode = map.named(name))
                return keycode;
        }
        KeySym const keysym = keysym_of(code);
        if (keysym == NoSymbol)
            return std::nullopt;
        for (auto const& [keycode, bound_keysym] : bound) {
            if (bound_keysym == keysym)
                return keycode;
        }
        if (auto found = find(keysym))
            return found->first;
        return std::nullopt;
    }

    // Our key code that presses this keycode: one that a keysym of the key names, or the key's place.
    std::optional<std::uint8_t> code_of(int keycode) const
    {
        std::vector<std::uint8_t> candidates;
        for (int column = 0; column < map.per; ++column) {
            if (auto code = code_of_keysym(map.at(keycode, column)))
                candidates.push_back(*code);
        }
        for (auto const& [place_code, name] : us_places) {
            if (map.name_of(keycode) == name)
                candidates.push_back(place_code);
        }
        for (std::uint8_t code : candidates) {
            if (keycode_of(code) == keycode)
                return code;
        }
        return std::nullopt;
    }

    // Puts our spare keycodes that no key of ours holds down, bound at least `age` ago, back to no keysym. A
    // client reads a keysym when it handles the key event, which may be a while after we sent it.
    void release_spares(std::chrono::nanoseconds age = spare_lifetime)
    {
        bool changed = false;
        auto const now = std::chrono::steady_clock::now();
        for (auto it = bound.begin(); it != bound.end();) {
            if (held.contains(it->first) || now - bound_at[it->first] < age) {
                ++it;
                continue;
            }
            bound_at.erase(it->first);
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(dpy(), it->first, 1, &none, 1);
            if (map.per > 0)
                map.set(it->first, NoSymbol);
            it = bound.erase(it);
            changed = true;
        }
        if (changed)
            XSync(dpy(), False);
    }

    // A keycode for the keysym: one of the layout's (with the column that needs shift), or a spare one bound to
    // it. None when no spare keycode is left. Without `settle`, the caller gives the clients their moment to take
    // a new binding (settle_bindings) itself.
    std::optional<std::pair<int, int>> keycode_for(KeySym keysym, bool settle = true)
    {
        for (auto const& [keycode, bound_keysym] : bound) {
            if (bound_keysym == keysym) {
                bound_at[keycode] = std::chrono::steady_clock::now();
                return std::pair(keycode, 0);
            }
        }
        if (auto found = find(keysym))
            return found;
        for (int keycode = max_keycode; keycode >= min_keycode; --keycode) {
            if (bound.contains(keycode) || !map.is_empty(keycode))
                continue;
            // Both columns, so that a held shift or caps lock does not change the character.
            std::array<KeySym, 2> keysyms { keysym, keysym };
            XChangeKeyboardMapping(dpy(), keycode, 2, keysyms.data(), 1);
            if (map.per > 0)
                map.set(keycode, keysym);
            bound.emplace(keycode, keysym);
            bound_at[keycode] = std::chrono::steady_clock::now();
            ++bindings;
            if (settle)
                settle_bindings();
            return std::pair(keycode, 0);
        }
        // Every spare keycode is bound: the bindings that no key holds go, however young.
        if (!bound.empty() && bound.size() > held.size()) {
            release_spares(std::chrono::nanoseconds::zero());
            return keycode_for(keysym, settle);
        }
        return std::nullopt;
    }

    // A client can miss a keymap change that comes just before the key: a moment between them lets it take the
    // change first.
    void settle_bindings()
    {
        XSync(dpy(), False);
        std::this_thread::sleep_for(spare_settle);
    }

    void key_event(int keycode, Press press)
    {
        ledger->record(press == Press::Down ? InjectionLedger::Kind::KeyDown : InjectionLedger::Kind::KeyUp,
            static_cast<std::uint32_t>(keycode));
        XTestFakeKeyEvent(dpy(), static_cast<unsigned>(keycode), press == Press::Down, CurrentTime);
        if (bound.contains(keycode)) {
            if (press == Press::Down)
                held.insert(keycode);
            else
                held.erase(keycode);
        }
    }

    void button_event(unsigned button, Press press)
    {
        ledger->record(
            press == Press::Down ? InjectionLedger::Kind::ButtonDown : InjectionLedger::Kind::ButtonUp, button);
        XTestFakeButtonEvent(dpy(), button, press == Press::Down, CurrentTime);
    }

    // A keysym pressed or released, with shift around it when its key needs it.
    bool keysym_event(KeySym keysym, Press press, int shift_keycode)
    {
        auto const key = keycode_for(keysym);
        if (!key)
            return false;
        int const shift = key->second == 1 ? shift_keycode : 0;
        if (shift != 0)
            key_event(shift, Press::Down);
        key_event(key->first, press);
        if (shift != 0)
            key_event(shift, Press::Up);
        return true;
    }
};

Result<std::unique_ptr<X11Input>> X11Input::open(std::shared_ptr<InjectionLedger> ledger)
{
    auto connection = std::make_unique<Connection>();
    connection->display.reset(XOpenDisplay(nullptr));
    if (!connection->display)
        return failure("open the display for input", "no X display could be opened (is DISPLAY set?)");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection->dpy(), &event_base, &error_base, &major, &minor))
        return failure("open the display for input", "the X server has no XTEST extension");
    // Our input must go on while a grab of another client holds the server.
    XTestGrabControl(connection->dpy(), True);
    XDisplayKeycodes(connection->dpy(), &connection->min_keycode, &connection->max_keycode);
    connection->ledger = std::move(ledger);
    return std::unique_ptr<X11Input>(new X11Input(std::move(connection)));
}

X11Input::X11Input(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

X11Input::~X11Input()
{
    for (int keycode : std::set(m_connection->held))
        m_connection->key_event(keycode, Press::Up);
    m_connection->release_spares(std::chrono::nanoseconds::zero());
}

Result<> X11Input::move_mouse(Point point)
{
    m_connection->release_spares();
    m_connection->ledger->record(InjectionLedger::Kind::Motion, 0);
    XTestFakeMotionEvent(m_connection->dpy(), -1, point.x, point.y, CurrentTime);
    XSync(m_connection->dpy(), False);
    return {};
}

Result<> X11Input::press_button(MouseButton button, Press press)
{
    m_connection->release_spares();
    unsigned const number = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
    m_connection->button_event(number, press);
    XSync(m_connection->dpy(), False);
    return {};
}

Result<> X11Input::scroll(std::int32_t amount)
{
    m_connection->release_spares();
    unsigned const button = amount > 0 ? 4 : 5;
    for (std::int32_t notch = 0; notch < std::abs(amount / 120); ++notch) {
        m_connection->button_event(button, Press::Down);
        m_connection->button_event(button, Press::Up);
    }
    XSync(m_connection->dpy(), False);
    return {};
}

Result<> X11Input::press_key(KeyCode key, Press press)
{
    m_connection->load_map();
    m_connection->release_spares();
    std::optional<int> keycode = m_connection->keycode_of(value_of(key));
    if (!keycode && key == KeyCode::LevelThree)
        return failure("press a key", "the keyboard map has no key that chooses the third level");
    if (!keycode) {
        KeySym const keysym = keysym_of(value_of(key));
        if (keysym == 0)
            return failure("press a key", fmt::format("the key 0x{:02X} has no X11 keysym", value_of(key)));
        auto const found = m_connection->keycode_for(keysym);
        if (!found)
            return failure("press a key", "the keyboard map has no key for it and no spare keycode left");
        keycode = found->first;
    }
    // The key alone: the callers press the modifiers that they want.
    m_connection->key_event(*keycode, press);
    XSync(m_connection->dpy(), False);
    return {};
}

StrokesSent X11Input::type_strokes(std::span<TextStroke const> strokes)
{
    m_connection->load_map();
    m_connection->release_spares();
    // The keysym of each stroke; 0 for the high surrogate's, which goes out with its low one (X11 takes a whole
    // code point).
    std::vector<KeySym> keysyms;
    keysyms.reserve(strokes.size());
    std::optional<char16_t> high;
    for (TextStroke const& stroke : strokes) {
        KeySym keysym = 0;
        if (stroke.return_key) {
            keysym = XK_Return;
        } else if (stroke.unit >= 0xD800 && stroke.unit <= 0xDBFF) {
            if (stroke.press == Press::Down)
                high = stroke.unit;
        } else if (stroke.unit >= 0xDC00 && stroke.unit <= 0xDFFF && high) {
            keysym = keysym_of_character(0x10000 + ((char32_t(*high) - 0xD800) << 10) + (stroke.unit - 0xDC00));
            if (stroke.press == Press::Up)
                high.reset();
        } else if (stroke.unit >= 0xD800 && stroke.unit <= 0xDFFF) {
            keysym = keysym_of_character(0xFFFD); // A low surrogate without its high one.
        } else {
            keysym = keysym_of_character(stroke.unit);
        }
        keysyms.push_back(keysym);
    }
    // Every spare keycode that the text needs is bound before its first key goes out, while spare keycodes last,
    // and the clients get one moment for all of them.
    std::size_t const bindings_before = m_connection->bindings;
    for (KeySym keysym : keysyms) {
        if (keysym != 0 && m_connection->bound.size() < 8)
            (void)m_connection->keycode_for(keysym, false);
    }
    if (m_connection->bindings != bindings_before)
        m_connection->settle_bindings();
    auto const shift_keycode = m_connection->find(XK_Shift_L, 0);
    StrokesSent sent;
    for (KeySym keysym : keysyms) {
        Press const press = strokes[sent.count].press;
        if (keysym != 0 && !m_connection->keysym_event(keysym, press, shift_keycode.value_or(0))) {
            sent.error = "the keyboard map has no key for a character and no spare keycode is left";
            break;
        }
        ++sent.count;
    }
    XSync(m_connection->dpy(), False);
    return sent;
}

Result<Point> X11Input::mouse_position()
{
    Display* display = m_connection->dpy();
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned mask = 0;
    auto const ticket = m_connection->ledger->pointer_ticket();
    if (!XQueryPointer(
            display, DefaultRootWindow(display), &root, &child, &root_x, &root_y, &window_x, &window_y, &mask))
        return failure("read the cursor position", "the pointer is on another screen");
    // Where an own action left it, before the hooks have read the action's event.
    m_connection->ledger->saw_pointer(ticket, Point { root_x, root_y });
    return Point { root_x, root_y };
}

Result<Point> X11Input::watched_mouse_position()
{
    if (auto const watched = m_connection->ledger->watched_pointer())
        return *watched;
    return mouse_position();
}

bool X11Input::buttons_swapped()
{
    std::array<unsigned char, 256> map {};
    int const count = XGetPointerMapping(m_connection->dpy(), map.data(), static_cast<int>(map.size()));
    return count >= 3 && map[0] == 3 && map[2] == 1;
}

std::optional<KeyStroke> X11Input::key_for_character(char character)
{
    auto const code = static_cast<unsigned char>(character);
    if (code < 0x20 || code > 0x7E)
        return std::nullopt;
    Connection& connection = *m_connection;
    connection.load_map();
    // Every level of the current group, the plain and shifted ones first.
    struct Level {
        int column;
        bool shift;
        bool level3;
    };
    std::vector<Level> levels { { 0, false, false }, { 1, true, false } };
    if (auto const chooser = connection.level_chooser()) {
        levels.push_back({ chooser->column, false, true });
        levels.push_back({ chooser->column + 1, true, true });
    }
    for (Level const& level : levels) {
        for (int keycode = connection.min_keycode; keycode <= connection.max_keycode; ++keycode) {
            if (connection.map.at(keycode, level.column) != code || connection.bound.contains(keycode))
                continue;
            if (auto const key = connection.code_of(keycode))
                return KeyStroke { .key = platform::key_code(*key), .shift = level.shift, .level3 = level.level3 };
        }
    }
    return std::nullopt;
}

Result<Point> X11Input::primary_screen_size()
{
    Display* display = m_connection->dpy();
    int const screen = DefaultScreen(display);
    return Point { DisplayWidth(display, screen), DisplayHeight(display, screen) };
}

void X11Input::sleep(std::chrono::nanoseconds duration)
{
    if (duration <= std::chrono::nanoseconds::zero()) {
        sched_yield();
        return;
    }
    timespec end {};
    clock_gettime(CLOCK_MONOTONIC, &end);
    auto const total = std::chrono::nanoseconds(end.tv_nsec) + duration;
    end.tv_sec += static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(total).count());
    end.tv_nsec = static_cast<long>((total % std::chrono::seconds(1)).count());
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &end, nullptr) == EINTR) { }
}

} // namespace larkspire::platform::linux
