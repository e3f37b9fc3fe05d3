// Positions and sizes on the screen: physical pixels are the screen's, logical ones are physical pixels divided by
// the window's scale factor.
#pragma once

#include <cstdint>

namespace larkspire::framework {

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(PhysicalPosition const&, PhysicalPosition const&) = default;
};
struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(PhysicalSize const&, PhysicalSize const&) = default;
};
struct LogicalPosition {
    double x = 0;
    double y = 0;
    friend bool operator==(LogicalPosition const&, LogicalPosition const&) = default;
};
struct LogicalSize {
    double width = 0;
    double height = 0;
    friend bool operator==(LogicalSize const&, LogicalSize const&) = default;
};

} // namespace larkspire::framework
