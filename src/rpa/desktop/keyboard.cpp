#include "rpa/desktop/keyboard.h"

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/unicode.h"
#include "logs/log.h"

namespace larkspire::rpa::input {

using std::chrono::milliseconds;

namespace {

constexpr std::string_view log_target = "rpa";
// Short enough that a chunk goes out well within 50 ms, so that a stop ends the typing as soon as other input.
constexpr std::size_t chunk_units = 256;

constexpr std::array<KeyTableRow, 121> table { {
    { "backspace", 0x08 },
    { "\b", 0x08 },
    { "tab", 0x09 },
    { "\t", 0x09 },
    { "clear", 0x0C },
    { "enter", 0x0D },
    { "\n", 0x0D },
    { "return", 0x0D },
    { "shift", 0x10 },
    { "ctrl", 0x11 },
    { "alt", 0x12 },
    { "pause", 0x13 },
    { "capslock", 0x14 },
    { "kana", 0x15 },
    { "hanguel", 0x15 },
    { "hangul", 0x15 },
    { "junja", 0x17 },
    { "final", 0x18 },
    { "hanja", 0x19 },
    { "kanji", 0x19 },
    { "esc", 0x1B },
    { "escape", 0x1B },
    { "convert", 0x1C },
    { "nonconvert", 0x1D },
    { "accept", 0x1E },
    { "modechange", 0x1F },
    { " ", 0x20 },
    { "space", 0x20 },
    { "pgup", 0x21 },
    { "pageup", 0x21 },
    { "pgdn", 0x22 },
    { "pagedown", 0x22 },
    { "end", 0x23 },
    { "home", 0x24 },
    { "left", 0x25 },
    { "up", 0x26 },
    { "right", 0x27 },
    { "down", 0x28 },
    { "select", 0x29 },
    { "print", 0x2A },
    { "execute", 0x2B },
    { "prtsc", 0x2C },
    { "prtscr", 0x2C },
    { "prntscrn", 0x2C },
    { "printscreen", 0x2C },
    { "insert", 0x2D },
    { "del", 0x2E },
    { "delete", 0x2E },
    { "help", 0x2F },
    { "super", 0x5B },
    { "win", 0x5B },
    { "winleft", 0x5B },
    { "winright", 0x5C },
    { "apps", 0x5D },
    { "sleep", 0x5F },
    { "num0", 0x60 },
    { "num1", 0x61 },
    { "num2", 0x62 },
    { "num3", 0x63 },
    { "num4", 0x64 },
    { "num5", 0x65 },
    { "num6", 0x66 },
    { "num7", 0x67 },
    { "num8", 0x68 },
    { "num9", 0x69 },
    { "multiply", 0x6A },
    { "add", 0x6B },
    { "separator", 0x6C },
    { "subtract", 0x6D },
    { "decimal", 0x6E },
    { "divide", 0x6F },
    { "f1", 0x70 },
    { "f2", 0x71 },
    { "f3", 0x72 },
    { "f4", 0x73 },
    { "f5", 0x74 },
    { "f6", 0x75 },
    { "f7", 0x76 },
    { "f8", 0x77 },
    { "f9", 0x78 },
    { "f10", 0x79 },
    { "f11", 0x7A },
    { "f12", 0x7B },
    { "f13", 0x7C },
    { "f14", 0x7D },
    { "f15", 0x7E },
    { "f16", 0x7F },
    { "f17", 0x80 },
    { "f18", 0x81 },
    { "f19", 0x82 },
    { "f20", 0x83 },
    { "f21", 0x84 },
    { "f22", 0x85 },
    { "f23", 0x86 },
    { "f24", 0x87 },
    { "numlock", 0x90 },
    { "scrolllock", 0x91 },
    { "shiftleft", 0xA0 },
    { "shiftright", 0xA1 },
    { "ctrlleft", 0xA2 },
    { "ctrlright", 0xA3 },
    { "altleft", 0xA4 },
    { "altright", 0xA5 },
    { "browserback", 0xA6 },
    { "browserforward", 0xA7 },
    { "browserrefresh", 0xA8 },
    { "browserstop", 0xA9 },
    { "browsersearch", 0xAA },
    { "browserfavorites", 0xAB },
    { "browserhome", 0xAC },
    { "volumemute", 0xAD },
    { "volumedown", 0xAE },
    { "volumeup", 0xAF },
    { "nexttrack", 0xB0 },
    { "prevtrack", 0xB1 },
    { "stop", 0xB2 },
    { "playpause", 0xB3 },
    { "launchmail", 0xB4 },
    { "launchmediaselect", 0xB5 },
    { "launchapp1", 0xB6 },
    { "launchapp2", 0xB7 },
} };

void send_key(platform::Input& input, std::uint8_t code, bool down)
{
    auto const press = down ? platform::Press::Down : platform::Press::Up;
    if (auto sent = input.press_key(platform::key_code(code), press); !sent)
        LOG_DEBUG(log_target, "A key event was not sent: {}", sent.error().message);
}

} // namespace

std::span<KeyTableRow const> key_table()
{
    return table;
}

std::string normalise_key(std::string_view name)
{
    if (scalar_count(name) > 1)
        return lower_case(name);
    return std::string(name);
}

std::optional<KeyCode> key_code(platform::Input& input, std::string_view name)
{
    for (KeyTableRow const& row : table) {
        if (row.name == name)
            return KeyCode { row.code, 0 };
    }
    if (name.size() != 1 || static_cast<unsigned char>(name[0]) < 0x20 || static_cast<unsigned char>(name[0]) > 0x7F)
        return std::nullopt;
    auto const stroke = input.key_for_character(name[0]);
    if (!stroke)
        return std::nullopt;
    return KeyCode { platform::value_of(stroke->key),
        static_cast<std::uint8_t>((stroke->shift ? shift_bit : 0) | (stroke->ctrl ? ctrl_bit : 0)
            | (stroke->alt ? alt_bit : 0) | (stroke->level3 ? level3_bit : 0)) };
}

void press_key(platform::Input& input, std::string_view name, bool down)
{
    auto const code = key_code(input, name);
    if (!code)
        return;
    // The level where the layout has the character decides the modifiers: a US layout's list of shifted
    // characters would take shift on another layout's AltGr characters ("@" would give "Ω" on a German one).
    bool const shift = (code->modifiers & shift_bit) != 0;
    bool const ctrl = (code->modifiers & ctrl_bit) != 0;
    bool const alt = (code->modifiers & alt_bit) != 0;
    bool const level3 = (code->modifiers & level3_bit) != 0;
    auto const level_three = platform::value_of(platform::KeyCode::LevelThree);
    if (alt)
        send_key(input, 0x12, true);
    if (ctrl)
        send_key(input, 0x11, true);
    if (level3)
        send_key(input, level_three, true);
    if (shift)
        send_key(input, 0x10, true);
    send_key(input, code->code, down);
    if (shift)
        send_key(input, 0x10, false);
    if (level3)
        send_key(input, level_three, false);
    if (ctrl)
        send_key(input, 0x11, false);
    if (alt)
        send_key(input, 0x12, false);
}

api::HostResult<> hotkey(Pacing const& pacing, std::span<std::string const> names)
{
    if (names.empty())
        return api::internal_error("hotkey() requires at least one key");
    std::vector<std::string> normalised;
    for (std::string const& name : names) {
        normalised.push_back(normalise_key(name));
        if (!key_code(pacing.input(), normalised.back()))
            return api::internal_error(fmt::format("Unknown key \"{}\"", name));
    }
    for (std::string const& name : normalised)
        press_key(pacing.input(), name, true);
    for (auto name = normalised.rbegin(); name != normalised.rend(); ++name)
        press_key(pacing.input(), *name, false);
    pacing.rest(milliseconds(100));
    return {};
}

api::HostResult<> type_text(Pacing const& pacing, std::string_view text)
{
    if (text.empty())
        return {};
    std::u16string const units = to_utf16(text);
    std::vector<platform::TextStroke> strokes;
    strokes.reserve(units.size() * 2);
    for (char16_t unit : units) {
        bool const return_key = unit == u'\n';
        strokes.push_back({ unit, return_key, platform::Press::Down });
        strokes.push_back({ unit, return_key, platform::Press::Up });
    }
    // In chunks rather than in one call, so that a stop ends a long text; a chunk ends between two characters,
    // never between the surrogates of one.
    std::size_t sent = 0;
    for (std::size_t begin = 0; begin < units.size();) {
        TRY(api::from_stop(pacing.check()));
        std::size_t end = std::min(begin + chunk_units, units.size());
        if (end < units.size() && units[end - 1] >= 0xD800 && units[end - 1] <= 0xDBFF)
            ++end;
        std::span<platform::TextStroke const> const chunk(strokes.data() + begin * 2, (end - begin) * 2);
        platform::StrokesSent const chunk_sent = pacing.input().type_strokes(chunk);
        sent += chunk_sent.count;
        if (chunk_sent.count < chunk.size()) {
            LOG_ERROR(log_target, "SendInput queued {}/{} events: {}", sent, strokes.size(), chunk_sent.error);
            return api::internal_error("Typen van tekst is mislukt");
        }
        begin = end;
    }
    TRY(api::from_stop(pacing.wait(milliseconds(100) + milliseconds(30) * static_cast<std::int64_t>(units.size()))));
    return {};
}

} // namespace larkspire::rpa::input
