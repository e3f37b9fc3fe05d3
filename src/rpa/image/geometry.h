// Screen positions and rectangles of the execution engine, in virtual-desktop pixels, with the forms that log
// lines show ("Point(x=1, y=2)", "Box(x=0, y=0, width=10, height=20)").
#pragma once

#include <cstdint>

#include <fmt/format.h>

namespace larkspire::rpa {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(Point, Point) = default;
};

struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(Box const&, Box const&) = default;
};

} // namespace larkspire::rpa

template <> struct fmt::formatter<larkspire::rpa::Point> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::Point point, format_context& context) const
    {
        return fmt::format_to(context.out(), "Point(x={}, y={})", point.x, point.y);
    }
};

template <> struct fmt::formatter<larkspire::rpa::Box> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::Box const& box, format_context& context) const
    {
        return fmt::format_to(
            context.out(), "Box(x={}, y={}, width={}, height={})", box.x, box.y, box.width, box.height);
    }
};
