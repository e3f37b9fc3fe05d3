// Positions, sizes and rectangles on the screen, in physical pixels of the virtual desktop unless a caller says
// otherwise, with the forms that log lines show ("Point(x=1, y=2)", "Box(x=0, y=0, width=10, height=20)"); and
// the logical ones of windows: physical pixels divided by the window's scale factor.
#pragma once

#include <cstdint>

#include <fmt/format.h>

namespace larkspire {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(Point, Point) = default;
};

struct Size {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(Size, Size) = default;
};

struct Box {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(Box const&, Box const&) = default;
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

} // namespace larkspire

template <> struct fmt::formatter<larkspire::Point> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::Point point, format_context& context) const
    {
        return fmt::format_to(context.out(), "Point(x={}, y={})", point.x, point.y);
    }
};

template <> struct fmt::formatter<larkspire::Box> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::Box const& box, format_context& context) const
    {
        return fmt::format_to(
            context.out(), "Box(x={}, y={}, width={}, height={})", box.x, box.y, box.width, box.height);
    }
};
