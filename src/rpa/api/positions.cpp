#include "rpa/api/positions.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace larkspire::rpa::api {

namespace {

constexpr auto min_coordinate = std::numeric_limits<std::int32_t>::min();
constexpr auto max_coordinate = std::numeric_limits<std::int32_t>::max();

std::int32_t clamped(double value)
{
    if (std::isnan(value))
        return 0;
    if (value <= min_coordinate)
        return min_coordinate;
    if (value >= max_coordinate)
        return max_coordinate;
    return static_cast<std::int32_t>(value);
}

std::unexpected<HostError> not_a_position(std::string_view function)
{
    return type_error(
        fmt::format("{}: the position must be x and y, a Point, a Box or a list of 2 or 4 numbers", function));
}

// The middle of a box given by its corner and size, each term truncated first.
Point centre_of(double x, double y, double width, double height)
{
    return { clamped_sum(truncated_coordinate(x), truncated_coordinate(width * 0.5)),
        clamped_sum(truncated_coordinate(y), truncated_coordinate(height * 0.5)) };
}

std::optional<double> number_member(Json const& object, std::string_view name)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_number())
        return std::nullopt;
    return found->get<double>();
}

} // namespace

std::int32_t rounded_coordinate(double value)
{
    return clamped(std::round(value));
}

std::int32_t truncated_coordinate(double value)
{
    return clamped(std::trunc(value));
}

std::int32_t clamped_sum(std::int64_t a, std::int64_t b)
{
    // Callers add 32-bit values, whose sum always fits 64 bits.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, min_coordinate, max_coordinate));
}

HostResult<std::optional<Point>> position_argument(Json const& value, std::string_view function)
{
    if (value.is_null())
        return std::optional<Point>();
    if (value.is_array()) {
        if (value.size() == 2) {
            if (!value[0].is_number())
                return not_a_position(function);
            if (!value[1].is_number())
                return type_error("If first_arg is an int, y must be an int/float");
            return std::optional(
                Point { rounded_coordinate(value[0].get<double>()), rounded_coordinate(value[1].get<double>()) });
        }
        // Longer lists are refused rather than read by their first four numbers: the message promises 2 or 4.
        if (value.size() == 4 && std::ranges::all_of(value, [](Json const& element) { return element.is_number(); })) {
            return std::optional(centre_of(
                value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>()));
        }
        return not_a_position(function);
    }
    if (value.is_object() && !value.empty()) {
        auto const x = number_member(value, "x");
        auto const y = number_member(value, "y");
        if (!x || !y)
            return not_a_position(function);
        auto const width = number_member(value, "width");
        auto const height = number_member(value, "height");
        if (width && height)
            return std::optional(centre_of(*x, *y, *width, *height));
        return std::optional(Point { rounded_coordinate(*x), rounded_coordinate(*y) });
    }
    return not_a_position(function);
}

std::optional<std::array<double, 4>> four_numbers(Json const& value, std::array<std::string_view, 4> const& names)
{
    std::array<double, 4> numbers {};
    if (value.is_object()) {
        for (std::size_t index = 0; index < names.size(); ++index) {
            auto const number = number_member(value, names[index]);
            if (!number)
                return std::nullopt;
            numbers[index] = *number;
        }
        return numbers;
    }
    if (value.is_array() && value.size() == numbers.size()) {
        for (std::size_t index = 0; index < numbers.size(); ++index) {
            if (!value[index].is_number())
                return std::nullopt;
            numbers[index] = value[index].get<double>();
        }
        return numbers;
    }
    return std::nullopt;
}

Result<std::optional<Box>> read_area_argument(Json const& value)
{
    if (value.is_null())
        return std::optional<Box>();
    auto const numbers = four_numbers(value, { "x", "y", "width", "height" });
    if (!numbers)
        return json::no_matching_variant("AreaArgument");
    return std::optional(Box { rounded_coordinate((*numbers)[0]), rounded_coordinate((*numbers)[1]),
        rounded_coordinate((*numbers)[2]), rounded_coordinate((*numbers)[3]) });
}

Json box_to_json(Box const& box)
{
    return Json { { "x", box.x }, { "y", box.y }, { "width", box.width }, { "height", box.height } };
}

} // namespace larkspire::rpa::api
