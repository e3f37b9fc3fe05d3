// The options of the text searches imgLocateVision and imgLocateVisionAll as scripts pass them, with the colour
// filters, padding and colour logic that the backend applies to the boxes it finds: the agent only checks their
// form and writes them into the options of each remote search. The readers keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/geometry.h"
#include "base/json.h"
#include "base/result.h"
#include "rpa/engine/host_call.h"
#include "rpa/image/image_locate_arguments.h"

namespace larkspire::rpa::vision {

// One number for every side, or four in the order the script gives them.
struct Padding {
    std::variant<std::uint32_t, std::array<std::uint32_t, 4>> value;

    // Anything but an integer 0 ... 2^32 - 1 or a list of exactly four is "data did not match any variant of
    // untagged enum Padding" (the caller leaves null absent).
    static Result<Padding> read(Json const&);
    Json to_json() const;
    friend bool operator==(Padding const&, Padding const&) = default;
};

// How several colour filters combine.
enum class ColorLogic { Or, And };
constexpr auto json_enum(json::Tag<ColorLogic>)
{
    return json::enumeration<ColorLogic>("or", "and");
}

// Where around a found box a filter counts its pixels.
enum class ColorRegion { Inside, Outside, Both };
constexpr auto json_enum(json::Tag<ColorRegion>)
{
    return json::enumeration<ColorRegion>("inside", "outside", "both");
}

struct PaddingField {
    Result<Padding> operator()(Json& value, json::ReadContext const&) const { return Padding::read(value); }
};

struct ColorFilter {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::optional<double> min_fraction {};
    std::optional<double> max_fraction {};
    std::optional<Padding> padding {};
    std::optional<ColorRegion> region {};
    std::optional<double> tolerance {};
    friend bool operator==(ColorFilter const&, ColorFilter const&) = default;

    // The field `colors`: none for null, else a list of filters ("a sequence"; an empty list is kept).
    static Result<std::optional<std::vector<ColorFilter>>> read_list(Json const&);
};
constexpr auto json_record(json::Tag<ColorFilter>)
{
    using F = ColorFilter;
    return json::record<F>("ColorFilter", json::required("r", &F::r), json::required("g", &F::g),
        json::required("b", &F::b), json::optional("minFraction", &F::min_fraction),
        json::optional("maxFraction", &F::max_fraction), json::optional("padding", &F::padding, PaddingField {}),
        json::optional("region", &F::region), json::optional("tolerance", &F::tolerance))
        .refusing_unknown_fields();
}

// Every field unset: imgLocateVision and imgLocateVisionAll resolve each (allowMissing false, timeout 5 s or 0 s,
// regex false, caseInsensitive true, key the text, no colours, logic or padding sent, confidence 0.95, no area,
// no returnIndex, stopAtMatches 1, sortBy "y,x", finalRemoteSearch true).
struct VisionOptions {
    std::optional<bool> allow_missing;
    std::optional<double> timeout;
    std::optional<bool> regex;
    std::optional<bool> case_insensitive;
    std::optional<std::string> key;
    std::optional<std::vector<ColorFilter>> colors;
    std::optional<ColorLogic> color_logic;
    std::optional<Padding> padding;
    std::optional<double> confidence;
    std::optional<Box> area;
    std::optional<std::uint64_t> return_index;
    std::optional<std::uint64_t> stop_at_matches;
    std::optional<image_locate::SortBy> sort_by;
    std::optional<bool> final_remote_search;
};
constexpr auto json_record(json::Tag<VisionOptions>)
{
    using O = VisionOptions;
    return json::record<O>("VisionOptions", json::optional("allowMissing", &O::allow_missing),
        json::optional("timeout", &O::timeout), json::optional("regex", &O::regex),
        json::optional("caseInsensitive", &O::case_insensitive), json::optional("key", &O::key),
        json::optional("colors", &O::colors), json::optional("colorLogic", &O::color_logic),
        json::optional("padding", &O::padding, PaddingField {}), json::optional("confidence", &O::confidence),
        json::optional("area", &O::area, image_locate::AreaField {}),
        json::optional("returnIndex", &O::return_index, json::integer<std::uint64_t>("usize")),
        json::optional("stopAtMatches", &O::stop_at_matches, json::integer<std::uint64_t>("usize")),
        json::optional("sortBy", &O::sort_by), json::optional("finalRemoteSearch", &O::final_remote_search))
        .refusing_unknown_fields();
}

// Argument 2 of the call: null or left out gives every field unset; a fault is the TypeError "{name}: argument 2:
// {reason}".
api::HostResult<VisionOptions> read_arguments(api::HostCall const&);

// The filters as the backend takes them: each an object of b, g, maxFraction, minFraction, padding, r, region,
// tolerance (in that order, unset ones left out), the fractions and tolerance always with a fraction or exponent.
Json colors_to_json(std::span<ColorFilter const>);

// The start line's forms: the written filters as compact JSON or "none"; the index or "none".
std::string colors_display(std::optional<std::vector<ColorFilter>> const&);
std::string return_index_display(std::optional<std::uint64_t>);

} // namespace larkspire::rpa::vision
