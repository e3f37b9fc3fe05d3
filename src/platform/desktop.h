// The user's top-level windows as automation sees and changes them: the windows in stacking order, the foreground
// window, titles, classes, processes and executables, owners, states, rectangles, and the requests that show,
// activate, minimise, maximise, restore, move, hide, lower and keep windows on top. Coordinates are physical
// pixels of the virtual screen. Windows are the clients that the window manager manages (what the user calls a
// window, not a manager's frame around it). Requests are asynchronous: success means the request was sent, and
// callers poll for its effect. Every operation may be called from any thread; none throws or logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/screen.h"

namespace larkspire::platform {

// A top-level window of any process (an X11 client window id); 0 is no window.
using DesktopWindow = std::uint64_t;

struct DesktopWindowState {
    bool exists = false;
    // Shown or minimised, as opposed to withdrawn (never shown, or hidden): what the user can bring back.
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool above = false; // Kept above the other windows.
    // On a virtual desktop other than the current one, so that the user cannot see it.
    bool on_other_desktop = false;
};

// A window of a listing: its state, and for a visible one its process (0 when unknown) and title.
struct ListedWindow {
    DesktopWindow window = 0;
    DesktopWindowState state;
    std::uint32_t process = 0;
    std::string title;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Every top-level window, topmost first (withdrawn windows included when no window manager runs).
    virtual std::vector<DesktopWindow> windows() = 0;
    // windows() with what a listing asks of each, as state(), process_id() and title() would give it; a platform
    // that can reads the desktop-wide facts (is a window manager running, the current desktop) once for all.
    virtual std::vector<ListedWindow> listed_windows()
    {
        std::vector<ListedWindow> list;
        for (DesktopWindow const window : windows()) {
            ListedWindow listed { .window = window, .state = state(window), .process = 0, .title = {} };
            if (listed.state.visible) {
                listed.process = process_id(window);
                listed.title = title(window);
            }
            list.push_back(std::move(listed));
        }
        return list;
    }
    // The window with the keyboard focus as the window manager says; none when there is none.
    virtual std::optional<DesktopWindow> foreground() = 0;
    // The topmost shown window at the point; none over the bare desktop.
    virtual std::optional<DesktopWindow> window_at(std::int32_t x, std::int32_t y) = 0;

    // Valid UTF-8 (invalid bytes become U+FFFD); empty when it has none or the window is gone.
    virtual std::string title(DesktopWindow) = 0;
    virtual std::string class_name(DesktopWindow) = 0;
    // The process that made the window; 0 when unknown.
    virtual std::uint32_t process_id(DesktopWindow) = 0;
    // The full path of a process's executable; none when it can't be read.
    virtual std::optional<std::string> executable(std::uint32_t process) = 0;
    // The window it is a dialog or tool window of; none for a window of its own.
    virtual std::optional<DesktopWindow> owner(DesktopWindow) = 0;
    virtual DesktopWindowState state(DesktopWindow) = 0;
    // The outer rectangle, the window manager's frame included: what move() positions.
    virtual std::optional<Box> outer_rect(DesktopWindow) = 0;
    // What the user sees of it: the outer rectangle less the invisible borders (shadows) that some toolkits
    // draw inside their windows.
    virtual std::optional<Box> visible_rect(DesktopWindow) = 0;
    // The title bar that the window manager draws; none when it draws none.
    virtual std::optional<Box> title_bar(DesktopWindow) = 0;
    // The process of the desktop's own shell windows (the desktop background, docks); 0 when there is none.
    virtual std::uint32_t shell_process() = 0;

    // Whether the window's client answers within `timeout`. A window whose client doesn't offer to be asked
    // counts as answering. Blocks for up to `timeout`.
    virtual bool responds(DesktopWindow, std::chrono::milliseconds timeout) = 0;

    virtual Result<> show(DesktopWindow) = 0;         // Maps a hidden window; a minimised one stays so.
    virtual Result<> show_quietly(DesktopWindow) = 0; // The same without giving it the focus.
    virtual Result<> hide(DesktopWindow) = 0;
    virtual Result<> activate(DesktopWindow) = 0; // Asks for the focus, on top, as on the user's behalf.
    virtual Result<> raise(DesktopWindow) = 0;
    virtual Result<> minimize(DesktopWindow) = 0;
    virtual Result<> maximize(DesktopWindow) = 0;
    // A minimised window back as it was before; any other no longer maximised.
    virtual Result<> restore(DesktopWindow) = 0;
    virtual Result<> move(DesktopWindow, std::int32_t x, std::int32_t y) = 0;
    // Below every other window, no longer kept above them.
    virtual Result<> send_to_bottom(DesktopWindow) = 0;
    // Kept above the other windows, on top of them.
    virtual Result<> set_above(DesktopWindow) = 0;
};

} // namespace larkspire::platform
