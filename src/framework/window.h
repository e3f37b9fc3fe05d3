// Web-view windows as the agent sees them: how one is built (WindowOptions), what happens to it (WindowEvent), and
// what can be done with it (WebWindow). Positions and sizes are physical or logical pixels (geometry.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framework/geometry.h"
#include "framework/menu.h"
#include "framework/web_view_hooks.h"

namespace larkspire::framework {

struct Monitor {
    std::string name = {}; // The output's name ("HDMI-1"); may be empty.
    PhysicalPosition position = {};
    PhysicalSize size = {};
    PhysicalPosition work_area_position = {}; // Without panels and docks.
    PhysicalSize work_area_size = {};
    double scale_factor = 1;
};

class WebWindow;

// The user (or the window manager) asks to close the window. Unless prevented, the window is destroyed.
struct CloseRequested {
    bool prevented = false;
    void prevent_close() { prevented = true; }
};
struct FocusChanged {
    bool focused = false;
};
struct Moved {
    PhysicalPosition position = {}; // Outer position.
};
struct Resized {
    PhysicalSize size = {}; // Inner size.
};
// The window is gone; the last event of a window.
struct Destroyed { };
using WindowEvent = std::variant<CloseRequested, FocusChanged, Moved, Resized, Destroyed>;
// Runs on the event-loop thread and must not wait there.
using WindowEventHandler = std::function<void(WebWindow&, WindowEvent&)>;

struct WindowOptions {
    std::string label = {}; // Unique among the open windows: "main", "progress-0-1".
    std::string url = {};   // The first page; page_url(route) for a page of the app.
    std::string title = {};
    LogicalSize inner_size { 800, 600 };
    std::optional<LogicalPosition> position = {}; // Outer top-left corner; none: where the window manager puts it.
    bool centered = false;                        // On the monitor it opens on; overrides `position`.
    bool visible = true;
    bool resizable = true;
    bool decorations = true;  // False: no frame, no title bar.
    bool transparent = false; // The page's transparent parts show what lies below.
    bool always_on_top = false;
    bool focusable = true;     // False: never takes the keyboard focus, not even when shown.
    bool skip_taskbar = false; // Neither in the taskbar nor in the workspace pager.
    bool all_workspaces = false;
    bool minimizable = true;
    bool closable = true;       // False: no close button.
    bool click_through = false; // Mouse events reach the windows below.
    std::string owner = {};     // Label of the window that owns this one (stays above it); empty: none.
    // Installed before the first page loads, so that its navigation passes them too.
    WebViewHooks hooks = {};
    WindowEventHandler on_event = {};
};

// A cookie of the web views' store. `expires`: Unix seconds; none for a session cookie.
enum class SameSite { Unrestricted, Lax, Strict }; // Unrestricted: the attribute "None".
struct Cookie {
    std::string name = {};
    std::string value = {};
    std::string domain = {};
    std::string path = "/";
    bool secure = false;
    bool http_only = false;
    std::optional<std::int64_t> expires = {};
    std::optional<SameSite> same_site = {}; // None: the store's default.
    friend bool operator==(Cookie const&, Cookie const&) = default;
};

// One window of the frame. Any thread may call every operation: it is carried out on the event-loop thread and the
// caller waits for its answer, at most the frame's call deadline; on the event-loop thread it runs at once. The
// cookie operations wait for the web views' cookie store as well: they fail on the event-loop thread, which must
// not wait. After the window is destroyed every operation fails with "the window {} is closed".
class WebWindow {
public:
    virtual ~WebWindow() = default;

    virtual std::string const& label() const = 0;

    virtual Result<> show() = 0;
    virtual Result<> hide() = 0;
    // Raises the window and gives it the keyboard focus.
    virtual Result<> focus() = 0;
    virtual Result<> unminimize() = 0;
    virtual Result<> maximize() = 0;
    // On its current monitor.
    virtual Result<> center() = 0;
    // Destroys the window without a CloseRequested event.
    virtual Result<> close() = 0;
    virtual Result<> set_title(std::string title) = 0;

    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<PhysicalPosition> outer_position() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalSize> outer_size() = 0; // With the window manager's frame.
    virtual Result<double> scale_factor() = 0;     // Physical pixels per logical pixel.
    virtual Result<> set_outer_position(PhysicalPosition) = 0;
    virtual Result<> set_inner_size(LogicalSize) = 0;
    // Pages drawn `factor` times their size (1: as they are).
    virtual Result<> set_page_zoom(double /*factor*/) { return failure("zoom the page", "this window can't"); }

    // The URL of the page the web view shows or is loading.
    virtual Result<std::string> url() = 0;
    virtual Result<> navigate(std::string url) = 0;
    virtual Result<> reload() = 0;

    // Delivers the event to the page through window.__larkspire.dispatch, only when the window shows one of the
    // app's own pages (no other page ever sees the app's events). Does not wait for the page.
    virtual Result<> emit(std::string_view event, nlohmann::json const& payload) = 0;

    // The cookies that the web view would send to `url`.
    virtual Result<std::vector<Cookie>> cookies(std::string url) = 0;
    virtual Result<> set_cookie(Cookie) = 0;
    // Deletes the cookie of that name, domain and path.
    virtual Result<> delete_cookie(Cookie) = 0;

    // No developer tools, no context menu, and the keys of reload, find, print, zoom, history and caret browsing
    // do nothing in this window.
    virtual Result<> disable_browser_shortcuts() = 0;

    // The window system's id of the top-level window (the X11 window id).
    virtual Result<std::uint64_t> native_id() = 0;

    // Replaces the window's menu bar; its chosen items reach the frame's MenuEventHandler.
    virtual Result<> set_menu(Menu) { return failure("set the window's menu", "this window has no menu bar"); }

    // Replaces the event handler; events before the call went to the previous one.
    virtual Result<> set_event_handler(WindowEventHandler) = 0;
};

} // namespace larkspire::framework
