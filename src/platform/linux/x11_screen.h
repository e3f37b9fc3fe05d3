// platform::Screen on X11: monitors from XRandR (1.5 monitors, so logical monitors such as a split screen count),
// work areas from the window manager's _NET_WORKAREA, captures of the root window through MIT-SHM (XGetImage
// where shared memory can't be had), and our own windows left out of captures by rebuilding the pixels beneath
// them from the Composite extension's window pixmaps.
#pragma once

#include <memory>

#include "platform/screen.h"

namespace larkspire::platform::linux {

class X11Screen final : public Screen {
public:
    // Opens its own connection to the display named by DISPLAY; fails when there is none.
    static Result<std::unique_ptr<X11Screen>> open();
    ~X11Screen() override;
    X11Screen(X11Screen const&) = delete;
    X11Screen& operator=(X11Screen const&) = delete;

    // Every monitor has the DPI the desktop renders at (desktop_dpi, read afresh at each call), not its physical
    // one: X11 desktops scale all monitors alike through Xft.dpi.
    Result<std::vector<MonitorInfo>> monitors() override;
    Result<Box> virtual_screen() override;
    // Needs the Composite extension: while any result lives, the root's windows are redirected automatically,
    // which keeps a copy of every top-level window's pixels in the X server (one buffer per window).
    Result<std::unique_ptr<CaptureExclusion>> exclude_windows() override;
    Result<std::chrono::steady_clock::time_point> capture(
        Box area, std::span<WindowId const> leave_out, std::span<std::uint8_t> bgra) override;

    struct Connection;

private:
    explicit X11Screen(std::unique_ptr<Connection>);
    std::unique_ptr<Connection> m_connection;
};

} // namespace larkspire::platform::linux
