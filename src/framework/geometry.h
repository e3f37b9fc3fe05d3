// Positions and sizes on the screen: physical pixels are the screen's, logical ones are physical pixels divided by
// the window's scale factor.
#pragma once

#include "base/geometry.h"

namespace larkspire::framework {

// The screen's own pixels: the core's positions and sizes.
using PhysicalPosition = Point;
using PhysicalSize = Size;

using larkspire::LogicalPosition;
using larkspire::LogicalSize;

} // namespace larkspire::framework
