// The screen as the capture and monitor code sees it: the monitors with their rectangles, work areas and DPI,
// the virtual screen, and copies of any part of it as BGRA pixels, with our own windows left out on request.
// Coordinates are physical pixels of the virtual screen, whose origin is the primary monitor's top-left corner
// (monitors left of or above it have negative coordinates). Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/geometry.h"
#include "base/result.h"

namespace larkspire::platform {

struct MonitorInfo {
    Box bounds;
    Box work_area; // The monitor less docked bars; the whole monitor when nothing says otherwise.
    bool primary = false;
    // Effective DPI as a program sees it: 96 for 100 %, 144 for 150 %. Both axes are reported because a system
    // may give them apart.
    std::uint32_t dpi_x = 96;
    std::uint32_t dpi_y = 96;
    friend bool operator==(MonitorInfo const&, MonitorInfo const&) = default;
};

// A top-level window of this process as the windowing system names it (an X11 window id).
using WindowId = std::uint64_t;

// While it lives, captures can leave windows out. Ends before the Screen that made it.
class CaptureExclusion {
public:
    virtual ~CaptureExclusion() = default;
};

class Screen {
public:
    virtual ~Screen() = default;

    // In the system's order; the primary monitor is at (0, 0). Empty when the system knows of no monitor.
    virtual Result<std::vector<MonitorInfo>> monitors() = 0;

    // Everything a capture can copy: the bounding box of the monitors (on X11 the root window, which can be larger).
    virtual Result<Box> virtual_screen() = 0;

    // Makes leaving windows out of captures possible, for as long as the result lives (holds may overlap). Take
    // it before the first window to leave out is shown. Fails when this system cannot rebuild the pixels beneath
    // a window: such a window must not be called excluded from capture.
    virtual Result<std::unique_ptr<CaptureExclusion>> exclude_windows() = 0;

    // Copies `area`, which must lie within virtual_screen() and be at least 1 x 1, into `bgra`: exactly
    // 4 x width x height bytes, rows top-down, each pixel blue, green, red and a fourth byte of no meaning.
    // Where a window of `leave_out` lies, the pixels are those of what it covers; that needs a live
    // CaptureExclusion, and windows that don't exist (any more) are ignored. Gives the instant of the copy.
    virtual Result<std::chrono::steady_clock::time_point> capture(
        Box area, std::span<WindowId const> leave_out, std::span<std::uint8_t> bgra)
        = 0;
};

} // namespace larkspire::platform
