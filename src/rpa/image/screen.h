// Screen captures and monitors for the image search, the screenshots and the recording: what part of the screen
// a rectangle copies, the monitor list of an execution (kept once read, so monitor indices stay put for the whole
// execution) and each monitor's scaling factor. Runs on the calling thread; writes no log line but the monitor
// list and the scaling factors'.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/geometry.h"
#include "base/result.h"
#include "platform/screen.h"

namespace larkspire::rpa {

class RpaContext;

namespace screen {

// The pixels of one capture; never changed once taken, shared by its users.
struct Capture {
    std::vector<std::uint8_t> pixels; // 4 x width x height bytes, rows top-down, each pixel B, G, R, unused.
    std::uint64_t width = 0;          // At least 1.
    std::uint64_t height = 0;         // At least 1.
    // Where the copy starts: the rectangle asked for, less what lay outside the screen.
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::chrono::steady_clock::time_point instant; // When the screen was copied.
};

// A width or height below 2 is taken as 1 pixel. The rectangle is clipped to the virtual screen before any
// memory is taken, so the capture can be smaller than asked (its left and top say where it starts); fails
// with "Schermafbeelding maken is mislukt: {}" when nothing of it is on the screen or the copy fails.
// `leave_out`: our own windows that must not appear (see platform::Screen::capture).
Result<std::shared_ptr<Capture const>> capture_area(
    platform::Screen&, Box, std::span<platform::WindowId const> leave_out = {});
// The same into `capture`, whose pixel memory is kept when it has the size already: a caller that captures again
// and again then neither allocates nor faults in 4 bytes a pixel each time. After a failure `capture` holds no
// usable picture.
Result<> capture_area_into(platform::Screen&, Box, std::span<platform::WindowId const> leave_out, Capture& capture);

// The monitors' rectangles in the system's order, read afresh; empty (with a warning logged) when the monitors
// can't be read.
std::vector<Box> monitor_rects(platform::Screen&);

// The monitor's effective DPI over 96 (1.5 at 150 %), kept in the execution once read; errors are not kept.
// Fails with "Monitor {} no longer exists" when the index is beyond the monitors there are now.
Result<double> scaling_factor(platform::Screen&, RpaContext&, std::size_t monitor_index);

// A rectangle of the virtual screen as the log lines of captures and monitors show it, not in Box's own form:
// "{'left': 0, 'top': 0, 'width': 1920, 'height': 1080}".
struct AreaText {
    Box area;
};
inline AreaText area_text(Box const& area)
{
    return { area };
}

} // namespace screen

namespace image_locate {
// The execution's monitor list: read and logged ("Monitors = [...]", the virtual screen first) on the first
// call, the same copy ever after, even when monitors come or go meanwhile.
std::vector<Box> monitors(platform::Screen&, RpaContext&);
} // namespace image_locate

} // namespace larkspire::rpa

template <> struct fmt::formatter<larkspire::rpa::screen::AreaText> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::screen::AreaText const& text, format_context& context) const
    {
        auto const& rect = text.area;
        return fmt::format_to(context.out(), "{{'left': {}, 'top': {}, 'width': {}, 'height': {}}}", rect.x, rect.y,
            rect.width, rect.height);
    }
};
