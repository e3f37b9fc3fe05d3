// platform::Desktop on X11 through the window manager's EWMH hints: the client list in stacking order (the root's
// children when no window manager runs), _NET_ACTIVE_WINDOW, _NET_WM_NAME and WM_NAME, _NET_WM_PID (else the
// X-Resource extension's client ids), /proc/<pid>/exe, WM_TRANSIENT_FOR, WM_STATE and _NET_WM_STATE, the frame
// extents of the manager and of client-side decorations, _NET_WM_PING for the answer check, and the requests a
// pager makes (activation, state changes, moves, restacking).
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace larkspire::platform::linux {

class X11Desktop final : public Desktop {
public:
    // Opens its own connection to the display named by DISPLAY; fails when there is none.
    static Result<std::unique_ptr<X11Desktop>> open();
    ~X11Desktop() override;
    X11Desktop(X11Desktop const&) = delete;
    X11Desktop& operator=(X11Desktop const&) = delete;

    std::vector<DesktopWindow> windows() override;
    std::vector<ListedWindow> listed_windows() override;
    std::optional<DesktopWindow> foreground() override;
    std::optional<DesktopWindow> window_at(std::int32_t x, std::int32_t y) override;
    std::string title(DesktopWindow) override;
    std::string class_name(DesktopWindow) override;
    std::uint32_t process_id(DesktopWindow) override;
    std::optional<std::string> executable(std::uint32_t process) override;
    std::optional<DesktopWindow> owner(DesktopWindow) override;
    DesktopWindowState state(DesktopWindow) override;
    std::optional<Box> outer_rect(DesktopWindow) override;
    std::optional<Box> visible_rect(DesktopWindow) override;
    std::optional<Box> title_bar(DesktopWindow) override;
    std::uint32_t shell_process() override;
    // Only clients that list _NET_WM_PING in WM_PROTOCOLS are asked; their answer is read on the root window.
    bool responds(DesktopWindow, std::chrono::milliseconds timeout) override;
    Result<> show(DesktopWindow) override;
    Result<> show_quietly(DesktopWindow) override;
    Result<> hide(DesktopWindow) override;
    Result<> activate(DesktopWindow) override;
    Result<> raise(DesktopWindow) override;
    Result<> minimize(DesktopWindow) override;
    Result<> maximize(DesktopWindow) override;
    Result<> restore(DesktopWindow) override;
    Result<> move(DesktopWindow, std::int32_t x, std::int32_t y) override;
    Result<> send_to_bottom(DesktopWindow) override;
    Result<> set_above(DesktopWindow) override;

    struct Connection;

private:
    explicit X11Desktop(std::unique_ptr<Connection>);
    std::unique_ptr<Connection> m_connection;
};

} // namespace larkspire::platform::linux
