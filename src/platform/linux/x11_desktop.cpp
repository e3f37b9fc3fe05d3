#include "platform/linux/x11_desktop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "base/utf8.h"
#include "platform/linux/x11_errors.h"

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace larkspire::platform::linux {

namespace {

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;
struct FreeX {
    void operator()(void* data) const { XFree(data); }
};

constexpr long pager_source = 2; // Requests on the user's behalf, which managers don't hold back.
constexpr long state_remove = 0;
constexpr long state_add = 1;
constexpr unsigned long all_desktops = 0xFFFFFFFF;

std::string latin1_to_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char const c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool contains(std::span<long const> values, Atom atom)
{
    return std::ranges::find(values, static_cast<long>(atom)) != values.end();
}

} // namespace

struct X11Desktop::Connection {
    DisplayPtr display;
    Window root = 0;
    std::mutex mutex; // Over every use of the display.
    X11ErrorRecord last_error;
    Window time_window = 0; // Ours, for reading the server's time; made on first use.

    Atom utf8_string = 0;
    Atom net_wm_name = 0;
    Atom net_client_list_stacking = 0;
    Atom net_active_window = 0;
    Atom net_supporting_wm_check = 0;
    Atom net_wm_pid = 0;
    Atom net_wm_state = 0;
    Atom net_wm_state_hidden = 0;
    Atom net_wm_state_above = 0;
    Atom net_wm_state_maximized_vert = 0;
    Atom net_wm_state_maximized_horz = 0;
    Atom net_wm_desktop = 0;
    Atom net_current_desktop = 0;
    Atom net_frame_extents = 0;
    Atom gtk_frame_extents = 0;
    Atom net_wm_window_type = 0;
    Atom net_wm_window_type_desktop = 0;
    Atom net_wm_window_type_dock = 0;
    Atom net_wm_ping = 0;
    Atom net_wm_user_time = 0;
    Atom net_moveresize_window = 0;
    Atom net_restack_window = 0;
    Atom wm_protocols = 0;
    Atom wm_state = 0;
    bool has_xres = false;

    ~Connection()
    {
        if (display) {
            if (time_window != 0)
                XDestroyWindow(display.get(), time_window);
            unwatch_errors(display.get());
        }
    }

    // Runs the requests that `body` made to the end; the code of the first error among them, or 0.
    template <typename Body> unsigned char checked(Body&& body)
    {
        XSync(display.get(), False);
        last_error = {};
        last_error.serial = NextRequest(display.get());
        body();
        XSync(display.get(), False);
        return last_error.code;
    }

    // The same for reads, whose every request has a reply: when the body returns, Xlib has already handed the
    // errors of all of them to the handler (each comes before the replies of later requests), so no XSync round
    // trips are needed; errors of earlier requests have serials before the recorded one and don't count.
    template <typename Body> unsigned char replied(Body&& body)
    {
        last_error = {};
        last_error.serial = NextRequest(display.get());
        body();
        return last_error.code;
    }

    std::string error_text(unsigned char code)
    {
        char text[256] = {};
        XGetErrorText(display.get(), code, text, sizeof text);
        return text;
    }

    Result<> outcome(std::string_view action, unsigned char code)
    {
        if (code == 0)
            return {};
        return failure(action, error_text(code));
    }

    // A property as 32-bit items (longs on the client side); empty when absent or of another type.
    std::vector<long> cardinals(Window window, Atom property, Atom type, long max_items = 1024)
    {
        std::vector<long> values;
        replied([&] {
            Atom actual = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(
                    display.get(), window, property, 0, max_items, False, type, &actual, &format, &count, &after, &data)
                    == 0
                && data != nullptr) {
                std::unique_ptr<unsigned char, FreeX> owned(data);
                if (actual == type && format == 32) {
                    auto const* items = reinterpret_cast<long const*>(data);
                    values.assign(items, items + count);
                }
            }
        });
        return values;
    }

    std::optional<std::string> text_property(Window window, Atom property, Atom type)
    {
        std::optional<std::string> text;
        replied([&] {
            Atom actual = 0;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(
                    display.get(), window, property, 0, 1 << 16, False, type, &actual, &format, &count, &after, &data)
                    == 0
                && data != nullptr) {
                std::unique_ptr<unsigned char, FreeX> owned(data);
                if (actual == type && format == 8)
                    text = std::string(reinterpret_cast<char const*>(data), count);
            }
        });
        return text;
    }

    // A manager that follows the EWMH hints runs and names its check window.
    bool has_window_manager()
    {
        auto const check = cardinals(root, net_supporting_wm_check, XA_WINDOW);
        if (check.empty() || check[0] == 0)
            return false;
        auto const confirmed = cardinals(static_cast<Window>(check[0]), net_supporting_wm_check, XA_WINDOW);
        return !confirmed.empty() && confirmed[0] == check[0];
    }

    bool exists(Window window)
    {
        XWindowAttributes attributes;
        Status status = 0;
        unsigned char const code = replied([&] { status = XGetWindowAttributes(display.get(), window, &attributes); });
        return code == 0 && status != 0;
    }

    std::vector<Window> root_children()
    {
        std::vector<Window> list;
        replied([&] {
            Window root_return = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned int count = 0;
            if (XQueryTree(display.get(), root, &root_return, &parent, &children, &count) != 0 && children) {
                std::unique_ptr<Window, FreeX> owned(children);
                list.assign(children, children + count);
            }
        });
        return list; // Bottom first.
    }

    // The client inside a manager's frame (the window that has WM_STATE), or none.
    std::optional<Window> client_of(Window window, int depth = 0)
    {
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        bool has_state = false;
        replied([&] {
            if (XGetWindowProperty(display.get(), window, wm_state, 0, 0, False, AnyPropertyType, &actual, &format,
                    &count, &after, &data)
                == 0) {
                std::unique_ptr<unsigned char, FreeX> owned(data);
                has_state = actual != 0;
            }
        });
        if (has_state)
            return window;
        if (depth >= 3)
            return std::nullopt;
        std::vector<Window> children;
        replied([&] {
            Window root_return = 0;
            Window parent = 0;
            Window* list = nullptr;
            unsigned int n = 0;
            if (XQueryTree(display.get(), window, &root_return, &parent, &list, &n) != 0 && list) {
                std::unique_ptr<Window, FreeX> owned(list);
                children.assign(list, list + n);
            }
        });
        for (auto it = children.rbegin(); it != children.rend(); ++it) {
            if (auto found = client_of(*it, depth + 1))
                return found;
        }
        return std::nullopt;
    }

    // The client's inside (without its border) in root coordinates.
    std::optional<Box> client_rect(Window window)
    {
        std::optional<Box> rect;
        replied([&] {
            Window root_return = 0;
            int x = 0;
            int y = 0;
            unsigned int width = 0;
            unsigned int height = 0;
            unsigned int border = 0;
            unsigned int depth = 0;
            if (XGetGeometry(display.get(), window, &root_return, &x, &y, &width, &height, &border, &depth) == 0)
                return;
            Window child = 0;
            int root_x = 0;
            int root_y = 0;
            if (!XTranslateCoordinates(display.get(), window, root, 0, 0, &root_x, &root_y, &child))
                return;
            rect = Box { root_x, root_y, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height) };
        });
        return rect;
    }

    // Left, right, top and bottom widths of a four-item property.
    std::optional<std::array<long, 4>> extents(Window window, Atom property)
    {
        auto const values = cardinals(window, property, XA_CARDINAL, 4);
        if (values.size() != 4)
            return std::nullopt;
        return std::array<long, 4> { values[0], values[1], values[2], values[3] };
    }

    std::optional<Box> outer_rect(Window window)
    {
        auto rect = client_rect(window);
        if (!rect)
            return std::nullopt;
        if (auto const frame = extents(window, net_frame_extents)) {
            auto const [left, right, top, bottom] = *frame;
            return Box { static_cast<std::int32_t>(rect->x - left), static_cast<std::int32_t>(rect->y - top),
                static_cast<std::int32_t>(rect->width + left + right),
                static_cast<std::int32_t>(rect->height + top + bottom) };
        }
        return rect;
    }

    std::vector<long> net_states(Window window) { return cardinals(window, net_wm_state, XA_ATOM); }

    bool iconic(Window window)
    {
        auto const state = cardinals(window, wm_state, wm_state, 2);
        return (!state.empty() && state[0] == IconicState) || contains(net_states(window), net_wm_state_hidden);
    }

    void send_client_message(Window window, Atom type, std::array<long, 5> data)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = type;
        event.xclient.format = 32;
        for (std::size_t i = 0; i < data.size(); ++i)
            event.xclient.data.l[i] = data[i];
        XSendEvent(display.get(), root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    }

    Result<> change_state(Window window, long action, Atom first, Atom second, std::string_view what)
    {
        if (!exists(window))
            return failure(what, "the window does not exist");
        return outcome(what, checked([&] {
            send_client_message(
                window, net_wm_state, { action, static_cast<long>(first), static_cast<long>(second), pager_source, 0 });
        }));
    }

    // Topmost first: the manager's stacking list, or without one the root's children.
    std::vector<Window> windows(bool managed)
    {
        std::vector<Window> list;
        if (managed) {
            auto const stacking = cardinals(root, net_client_list_stacking, XA_WINDOW, 1 << 16);
            for (auto it = stacking.rbegin(); it != stacking.rend(); ++it)
                list.push_back(static_cast<Window>(*it));
            return list;
        }
        auto const children = root_children();
        list.assign(children.rbegin(), children.rend());
        return list;
    }

    std::optional<long> current_desktop()
    {
        auto const current = cardinals(root, net_current_desktop, XA_CARDINAL);
        if (current.empty())
            return std::nullopt;
        return current[0];
    }

    std::string title(Window window)
    {
        auto& c = *this;
        if (auto name = c.text_property(window, c.net_wm_name, c.utf8_string))
            return to_utf8_lossy(std::move(*name));
        // WM_NAME is Latin-1 (STRING) or compound text; older clients set only this.
        std::string text;
        c.replied([&] {
            XTextProperty property {};
            if (XGetWMName(c.display.get(), window, &property) == 0 || property.value == nullptr)
                return;
            std::unique_ptr<unsigned char, FreeX> owned(property.value);
            std::string_view const bytes(reinterpret_cast<char const*>(property.value), property.nitems);
            if (property.encoding == XA_STRING) {
                text = latin1_to_utf8(bytes);
            } else if (property.encoding == c.utf8_string) {
                text = std::string(bytes);
            } else {
                char** list = nullptr;
                int count = 0;
                if (Xutf8TextPropertyToTextList(c.display.get(), &property, &list, &count) >= 0 && list) {
                    for (int i = 0; i < count; ++i)
                        text += list[i];
                    XFreeStringList(list);
                }
            }
        });
        return to_utf8_lossy(std::move(text));
    }

    std::uint32_t process_id(Window window)
    {
        auto& c = *this;
        auto const pid = c.cardinals(window, c.net_wm_pid, XA_CARDINAL);
        if (!pid.empty() && pid[0] > 0 && pid[0] <= 0xFFFFFFFF)
            return static_cast<std::uint32_t>(pid[0]);
        if (!c.has_xres || !c.exists(window))
            return 0;
        // The server knows the process of the connection that made the window's resources, when it is local.
        std::uint32_t found = 0;
        c.replied([&] {
            XResClientIdSpec spec { .client = static_cast<XID>(window), .mask = XRES_CLIENT_ID_PID_MASK };
            long count = 0;
            XResClientIdValue* values = nullptr;
            if (XResQueryClientIds(c.display.get(), 1, &spec, &count, &values) != Success)
                return;
            for (long i = 0; i < count; ++i) {
                pid_t const value = XResGetClientPid(&values[i]);
                if (value > 0)
                    found = static_cast<std::uint32_t>(value);
            }
            XResClientIdsDestroy(count, values);
        });
        return found;
    }

    // `managed` and `current` (the current desktop, when known) are the desktop-wide facts, read once a query.
    DesktopWindowState state(Window window, bool managed, std::optional<long> current)
    {
        auto& c = *this;
        DesktopWindowState state;
        XWindowAttributes attributes;
        Status status = 0;
        if (c.replied([&] { status = XGetWindowAttributes(c.display.get(), window, &attributes); }) != 0 || status == 0)
            return state;
        state.exists = true;
        // WM_STATE: 1 normal, 3 iconic; a withdrawn window has none (or 0).
        auto const wm_state = c.cardinals(window, c.wm_state, c.wm_state, 2);
        if (!wm_state.empty()) {
            state.visible = wm_state[0] == NormalState || wm_state[0] == IconicState;
            state.minimized = wm_state[0] == IconicState;
        } else if (!managed) {
            state.visible = attributes.map_state != IsUnmapped;
        }
        auto const states = c.net_states(window);
        state.minimized = state.minimized || contains(states, c.net_wm_state_hidden);
        state.above = contains(states, c.net_wm_state_above);
        state.maximized
            = contains(states, c.net_wm_state_maximized_vert) && contains(states, c.net_wm_state_maximized_horz);
        auto const desktop = c.cardinals(window, c.net_wm_desktop, XA_CARDINAL);
        if (!desktop.empty() && current) {
            auto const on = static_cast<unsigned long>(desktop[0]) & 0xFFFFFFFF;
            state.on_other_desktop = on != all_desktops && on != static_cast<unsigned long>(*current);
        }
        return state;
    }

    // The server's time now, for requests that managers order by time.
    Time server_time()
    {
        if (time_window == 0) {
            XSetWindowAttributes attributes {};
            attributes.event_mask = PropertyChangeMask;
            time_window = XCreateWindow(
                display.get(), root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, CWEventMask, &attributes);
        }
        unsigned char const nothing = 0;
        XChangeProperty(display.get(), time_window, net_wm_user_time, XA_CARDINAL, 8, PropModeAppend, &nothing, 0);
        XEvent event;
        XWindowEvent(display.get(), time_window, PropertyChangeMask, &event);
        return event.xproperty.time;
    }
};

X11Desktop::X11Desktop(std::unique_ptr<Connection> connection)
    : m_connection(std::move(connection))
{
}

X11Desktop::~X11Desktop() = default;

Result<std::unique_ptr<X11Desktop>> X11Desktop::open()
{
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display)
        return failure("open the X display", "no display could be opened (is DISPLAY set?)");
    auto connection = std::make_unique<Connection>();
    Display* const d = display.get();
    connection->display = std::move(display);
    connection->root = DefaultRootWindow(d);
    watch_errors(d, &connection->last_error);
    auto atom = [d](char const* name) { return XInternAtom(d, name, False); };
    connection->utf8_string = atom("UTF8_STRING");
    connection->net_wm_name = atom("_NET_WM_NAME");
    connection->net_client_list_stacking = atom("_NET_CLIENT_LIST_STACKING");
    connection->net_active_window = atom("_NET_ACTIVE_WINDOW");
    connection->net_supporting_wm_check = atom("_NET_SUPPORTING_WM_CHECK");
    connection->net_wm_pid = atom("_NET_WM_PID");
    connection->net_wm_state = atom("_NET_WM_STATE");
    connection->net_wm_state_hidden = atom("_NET_WM_STATE_HIDDEN");
    connection->net_wm_state_above = atom("_NET_WM_STATE_ABOVE");
    connection->net_wm_state_maximized_vert = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    connection->net_wm_state_maximized_horz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    connection->net_wm_desktop = atom("_NET_WM_DESKTOP");
    connection->net_current_desktop = atom("_NET_CURRENT_DESKTOP");
    connection->net_frame_extents = atom("_NET_FRAME_EXTENTS");
    connection->gtk_frame_extents = atom("_GTK_FRAME_EXTENTS");
    connection->net_wm_window_type = atom("_NET_WM_WINDOW_TYPE");
    connection->net_wm_window_type_desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    connection->net_wm_window_type_dock = atom("_NET_WM_WINDOW_TYPE_DOCK");
    connection->net_wm_ping = atom("_NET_WM_PING");
    connection->net_wm_user_time = atom("_NET_WM_USER_TIME");
    connection->net_moveresize_window = atom("_NET_MOVERESIZE_WINDOW");
    connection->net_restack_window = atom("_NET_RESTACK_WINDOW");
    connection->wm_protocols = atom("WM_PROTOCOLS");
    connection->wm_state = atom("WM_STATE");
    int event_base = 0;
    int error_base = 0;
    connection->has_xres = XResQueryExtension(d, &event_base, &error_base) != 0;
    return std::unique_ptr<X11Desktop>(new X11Desktop(std::move(connection)));
}

std::vector<DesktopWindow> X11Desktop::windows()
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    bool const managed = c.has_window_manager();
    auto const found = c.windows(managed);
    return { found.begin(), found.end() };
}

std::optional<DesktopWindow> X11Desktop::foreground()
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (c.has_window_manager()) {
        auto const active = c.cardinals(c.root, c.net_active_window, XA_WINDOW);
        if (active.empty() || active[0] == 0 || !c.exists(static_cast<Window>(active[0])))
            return std::nullopt;
        return static_cast<DesktopWindow>(active[0]);
    }
    // Without a manager the focus window's top-level is the one in front.
    Window focus = 0;
    int revert = 0;
    c.replied([&] { XGetInputFocus(c.display.get(), &focus, &revert); });
    if (focus == 0 || focus == PointerRoot || focus == c.root)
        return std::nullopt;
    for (;;) {
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned int count = 0;
        Status status = 0;
        c.replied([&] { status = XQueryTree(c.display.get(), focus, &root_return, &parent, &children, &count); });
        if (children)
            XFree(children);
        if (status == 0)
            return std::nullopt;
        if (parent == c.root)
            return static_cast<DesktopWindow>(focus);
        focus = parent;
    }
}

std::optional<DesktopWindow> X11Desktop::window_at(std::int32_t x, std::int32_t y)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    auto const children = c.root_children();
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        XWindowAttributes attributes;
        Status status = 0;
        c.replied([&] { status = XGetWindowAttributes(c.display.get(), *it, &attributes); });
        if (status == 0 || attributes.map_state != IsViewable || attributes.c_class == InputOnly)
            continue;
        std::int64_t const right = std::int64_t { attributes.x } + attributes.width + 2 * attributes.border_width;
        std::int64_t const bottom = std::int64_t { attributes.y } + attributes.height + 2 * attributes.border_width;
        if (x < attributes.x || y < attributes.y || x >= right || y >= bottom)
            continue;
        return static_cast<DesktopWindow>(c.client_of(*it).value_or(*it));
    }
    return std::nullopt;
}

std::string X11Desktop::title(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.title(window);
}

std::string X11Desktop::class_name(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    std::string name;
    c.replied([&] {
        XClassHint hint {};
        if (XGetClassHint(c.display.get(), window, &hint) == 0)
            return;
        if (hint.res_class)
            name = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
    });
    return to_utf8_lossy(std::move(name));
}

std::uint32_t X11Desktop::process_id(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.process_id(window);
}

std::optional<std::string> X11Desktop::executable(std::uint32_t process)
{
    if (process == 0)
        return std::nullopt;
    std::error_code error;
    auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", process), error);
    if (error)
        return std::nullopt;
    return to_utf8_lossy(path.string());
}

std::optional<DesktopWindow> X11Desktop::owner(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    Window owner = 0;
    Status status = 0;
    c.replied([&] { status = XGetTransientForHint(c.display.get(), window, &owner); });
    if (status == 0 || owner == 0 || owner == c.root || owner == window)
        return std::nullopt;
    return static_cast<DesktopWindow>(owner);
}

DesktopWindowState X11Desktop::state(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    bool const managed = c.has_window_manager();
    return c.state(window, managed, c.current_desktop());
}

std::vector<ListedWindow> X11Desktop::listed_windows()
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    bool const managed = c.has_window_manager();
    auto const current = c.current_desktop();
    std::vector<ListedWindow> list;
    for (Window const window : c.windows(managed)) {
        ListedWindow listed { .window = window, .state = c.state(window, managed, current), .process = 0, .title = {} };
        if (listed.state.visible) {
            listed.process = c.process_id(window);
            listed.title = c.title(window);
        }
        list.push_back(std::move(listed));
    }
    return list;
}

std::optional<Box> X11Desktop::outer_rect(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.outer_rect(window);
}

std::optional<Box> X11Desktop::visible_rect(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    auto rect = c.outer_rect(window);
    if (!rect)
        return std::nullopt;
    // Client-side decorations draw their shadows inside the window and say how wide they are.
    if (auto const shadow = c.extents(window, c.gtk_frame_extents)) {
        auto const [left, right, top, bottom] = *shadow;
        if (left + right < rect->width && top + bottom < rect->height) {
            rect->x += static_cast<std::int32_t>(left);
            rect->y += static_cast<std::int32_t>(top);
            rect->width -= static_cast<std::int32_t>(left + right);
            rect->height -= static_cast<std::int32_t>(top + bottom);
        }
    }
    return rect;
}

std::optional<Box> X11Desktop::title_bar(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    auto const frame = c.extents(window, c.net_frame_extents);
    if (!frame || (*frame)[2] <= 0)
        return std::nullopt;
    auto const outer = c.outer_rect(window);
    if (!outer)
        return std::nullopt;
    return Box { outer->x, outer->y, outer->width, static_cast<std::int32_t>((*frame)[2]) };
}

std::uint32_t X11Desktop::shell_process()
{
    for (DesktopWindow const window : windows()) {
        bool shell = false;
        {
            auto& c = *m_connection;
            std::lock_guard lock(c.mutex);
            auto const types = c.cardinals(window, c.net_wm_window_type, XA_ATOM);
            shell = contains(types, c.net_wm_window_type_desktop) || contains(types, c.net_wm_window_type_dock);
        }
        if (shell) {
            if (std::uint32_t const pid = process_id(window); pid != 0)
                return pid;
        }
    }
    return 0;
}

bool X11Desktop::responds(DesktopWindow window, std::chrono::milliseconds timeout)
{
    auto& c = *m_connection;
    {
        std::lock_guard lock(c.mutex);
        if (!contains(c.cardinals(window, c.wm_protocols, XA_ATOM), c.net_wm_ping))
            return true;
    }
    // The answer goes to the root window: a connection of its own listens there, so that the structure events
    // it brings along never reach the shared one.
    DisplayPtr display(XOpenDisplay(DisplayString(c.display.get())));
    if (!display)
        return true;
    X11ErrorRecord errors;
    watch_errors(display.get(), &errors);
    Display* const d = display.get();
    Window const root = DefaultRootWindow(d);
    Atom const protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    Atom const ping = XInternAtom(d, "_NET_WM_PING", False);
    XSelectInput(d, root, SubstructureNotifyMask);
    static std::atomic<long> counter { 1 };
    long const stamp = counter.fetch_add(1) & 0x7FFFFFFF;
    XEvent event {};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<Window>(window);
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(d, static_cast<Window>(window), False, NoEventMask, &event);
    XSync(d, False);
    bool answered = false;
    if (errors.code == 0) {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!answered) {
            while (!answered && XPending(d) > 0) {
                XEvent reply;
                XNextEvent(d, &reply);
                answered = reply.type == ClientMessage && reply.xclient.message_type == protocols
                    && reply.xclient.data.l[0] == static_cast<long>(ping) && reply.xclient.data.l[1] == stamp
                    && reply.xclient.data.l[2] == static_cast<long>(window);
            }
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (answered || left.count() <= 0)
                break;
            pollfd descriptor { ConnectionNumber(d), POLLIN, 0 };
            ::poll(&descriptor, 1, static_cast<int>(left.count()) + 1);
        }
    } else {
        answered = true; // Gone: nothing to wait for, and nothing hangs.
    }
    unwatch_errors(d);
    return answered;
}

Result<> X11Desktop::show(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    // Mapping an iconic window would bring it back, which is restore's work.
    if (c.iconic(window))
        return {};
    return c.outcome("show the window", c.checked([&] { XMapWindow(c.display.get(), window); }));
}

Result<> X11Desktop::show_quietly(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    // A user time of 0 asks the manager not to give the window the focus when it maps it.
    return c.outcome("show the window", c.checked([&] {
        long const zero = 0;
        XChangeProperty(c.display.get(), window, c.net_wm_user_time, XA_CARDINAL, 32, PropModeReplace,
            reinterpret_cast<unsigned char const*>(&zero), 1);
        XMapWindow(c.display.get(), window);
    }));
}

Result<> X11Desktop::hide(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.outcome("hide the window",
        c.checked([&] { XWithdrawWindow(c.display.get(), window, DefaultScreen(c.display.get())); }));
}

Result<> X11Desktop::activate(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (!c.exists(window))
        return failure("activate the window", "the window does not exist");
    if (!c.has_window_manager()) {
        return c.outcome("activate the window", c.checked([&] {
            XRaiseWindow(c.display.get(), window);
            XSetInputFocus(c.display.get(), window, RevertToParent, CurrentTime);
        }));
    }
    Time const now = c.server_time();
    auto const active = c.cardinals(c.root, c.net_active_window, XA_WINDOW);
    long const current = active.empty() ? 0 : active[0];
    return c.outcome("activate the window", c.checked([&] {
        c.send_client_message(window, c.net_active_window, { pager_source, static_cast<long>(now), current, 0, 0 });
    }));
}

Result<> X11Desktop::raise(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.outcome("raise the window", c.checked([&] { XRaiseWindow(c.display.get(), window); }));
}

Result<> X11Desktop::minimize(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    return c.outcome("minimise the window",
        c.checked([&] { XIconifyWindow(c.display.get(), window, DefaultScreen(c.display.get())); }));
}

Result<> X11Desktop::maximize(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (!c.has_window_manager())
        return failure("maximise the window", "no window manager runs");
    return c.change_state(
        window, state_add, c.net_wm_state_maximized_vert, c.net_wm_state_maximized_horz, "maximise the window");
}

Result<> X11Desktop::restore(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    // A minimised window comes back as it was before, maximised or not: mapping it is how its client would ask.
    if (c.iconic(window) || !c.has_window_manager())
        return c.outcome("restore the window", c.checked([&] { XMapWindow(c.display.get(), window); }));
    return c.change_state(
        window, state_remove, c.net_wm_state_maximized_vert, c.net_wm_state_maximized_horz, "restore the window");
}

Result<> X11Desktop::move(DesktopWindow window, std::int32_t x, std::int32_t y)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (!c.exists(window))
        return failure("move the window", "the window does not exist");
    if (!c.has_window_manager())
        return c.outcome("move the window", c.checked([&] { XMoveWindow(c.display.get(), window, x, y); }));
    // North-west gravity: the position is that of the frame's outer corner.
    long const flags = NorthWestGravity | (1L << 8) | (1L << 9) | (pager_source << 12);
    return c.outcome("move the window", c.checked([&] {
        c.send_client_message(window, c.net_moveresize_window, { flags, x, y, 0, 0 });
    }));
}

Result<> X11Desktop::send_to_bottom(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (!c.exists(window))
        return failure("send the window to the bottom", "the window does not exist");
    if (c.has_window_manager()) {
        // A window kept above stays in its layer whatever its place there: out of the layer first.
        if (contains(c.net_states(window), c.net_wm_state_above)) {
            TRY(c.change_state(window, state_remove, c.net_wm_state_above, 0, "send the window to the bottom"));
        }
        return c.outcome("send the window to the bottom", c.checked([&] {
            c.send_client_message(window, c.net_restack_window, { pager_source, 0, Below, 0, 0 });
        }));
    }
    return c.outcome("send the window to the bottom", c.checked([&] { XLowerWindow(c.display.get(), window); }));
}

Result<> X11Desktop::set_above(DesktopWindow window)
{
    auto& c = *m_connection;
    std::lock_guard lock(c.mutex);
    if (!c.exists(window))
        return failure("keep the window on top", "the window does not exist");
    if (c.has_window_manager())
        TRY(c.change_state(window, state_add, c.net_wm_state_above, 0, "keep the window on top"));
    return c.outcome("keep the window on top", c.checked([&] { XRaiseWindow(c.display.get(), window); }));
}

} // namespace larkspire::platform::linux
