// Screen positions and rectangles as scripts pass them to host operations: the position argument of the pointer
// operations and `pixel` (a point, a box or a list of numbers), the area argument of the image search and the
// default area (a box of four numbers), and a box written back as JSON. Coordinates are physical pixels of the
// virtual screen as signed 32-bit integers: numbers beyond that range are clamped, never wrapped, and so are
// sums of clamped terms. The readers keep no state and log nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/geometry.h"
#include "base/json.h"
#include "base/result.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::api {

// Nearest integer with halves away from zero, clamped to 32 bits; NaN gives 0.
std::int32_t rounded_coordinate(double);
// The integer part (towards zero), clamped to 32 bits; NaN gives 0.
std::int32_t truncated_coordinate(double);
// a + b without overflow, clamped to 32 bits.
std::int32_t clamped_sum(std::int64_t a, std::int64_t b);

// The position argument of the host operation `function`: none for null; a point from a list of two numbers
// (rounded); the centre of a list of four numbers x, y, width, height (each truncated: x + width / 2); from an
// object with the numbers x and y, its centre when it has the numbers width and height as well, else the point
// (rounded), other members ignored. Anything else is TypeError "{function}: the position must be x and y, a
// Point, a Box or a list of 2 or 4 numbers" (lists of five or more numbers too), and a list of two whose first
// element is a number and whose second is not is TypeError "If first_arg is an int, y must be an int/float".
HostResult<std::optional<Point>> position_argument(Json const&, std::string_view function);

// The four numbers named `names` of an object (other members ignored), or the elements of a list of exactly four
// numbers; none when any is missing or not a number.
std::optional<std::array<double, 4>> four_numbers(Json const&, std::array<std::string_view, 4> const& names);

// An area: none for null; a Box from an object with the numbers x, y, width and height or from a list of four
// numbers, each rounded. Anything else fails with "data did not match any variant of untagged enum
// AreaArgument". Zero, negative and off-screen areas are for their users to judge.
Result<std::optional<Box>> read_area_argument(Json const&);

// {"x", "y", "width", "height"}.
Json box_to_json(Box const&);

} // namespace larkspire::rpa::api
