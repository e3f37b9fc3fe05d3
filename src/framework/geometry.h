// Positions and sizes on the screen: physical pixels are the screen's, logical ones are physical pixels divided by
// the window's scale factor.
#pragma once

#include "base/geometry.h"

namespace larkspire::framework {

// The screen's own pixels: the core's positions and sizes.
using PhysicalPosition = Point;
using PhysicalSize = Size;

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
