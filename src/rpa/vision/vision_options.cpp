#include "rpa/vision/vision_options.h"

#include <limits>

#include "rpa/api/arguments.h"

namespace larkspire::rpa::vision {

namespace {

std::optional<std::uint32_t> side_of(Json const& value)
{
    auto side = json::detail::read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!side)
        return std::nullopt;
    return static_cast<std::uint32_t>(*side);
}

} // namespace

Result<Padding> Padding::read(Json const& value)
{
    if (auto const side = side_of(value))
        return Padding { *side };
    if (value.is_array() && value.size() == 4) {
        std::array<std::uint32_t, 4> sides {};
        for (std::size_t index = 0; index < 4; ++index) {
            auto const side = side_of(value[index]);
            if (!side)
                return json::no_matching_variant("Padding");
            sides[index] = *side;
        }
        return Padding { sides };
    }
    return json::no_matching_variant("Padding");
}

Json Padding::to_json() const
{
    if (auto const* side = std::get_if<std::uint32_t>(&value))
        return *side;
    auto const& sides = std::get<std::array<std::uint32_t, 4>>(value);
    return Json::array({ sides[0], sides[1], sides[2], sides[3] });
}

Result<std::optional<std::vector<ColorFilter>>> ColorFilter::read_list(Json const& value)
{
    return json::read<std::optional<std::vector<ColorFilter>>>(value);
}

api::HostResult<VisionOptions> read_arguments(api::HostCall const& call)
{
    return api::options_argument<VisionOptions>(call, 1);
}

Json colors_to_json(std::span<ColorFilter const> filters)
{
    Json list = Json::array();
    for (auto const& filter : filters) {
        // Members of a Json object stand in ascending byte order of their names, as the backend reads them.
        Json written = Json::object();
        written["r"] = filter.r;
        written["g"] = filter.g;
        written["b"] = filter.b;
        // Doubles: a whole one is written with ".0".
        if (filter.min_fraction)
            written["minFraction"] = *filter.min_fraction;
        if (filter.max_fraction)
            written["maxFraction"] = *filter.max_fraction;
        if (filter.padding)
            written["padding"] = filter.padding->to_json();
        if (filter.region)
            written["region"] = json::name_of(*filter.region);
        if (filter.tolerance)
            written["tolerance"] = *filter.tolerance;
        list.push_back(std::move(written));
    }
    return list;
}

std::string colors_display(std::optional<std::vector<ColorFilter>> const& colors)
{
    return colors ? json::dump(colors_to_json(*colors)) : std::string("none");
}

std::string return_index_display(std::optional<std::uint64_t> index)
{
    return index ? std::to_string(*index) : std::string("none");
}

} // namespace larkspire::rpa::vision
