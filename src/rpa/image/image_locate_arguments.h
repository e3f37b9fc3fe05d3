// The arguments of the image-location host operations as scripts pass them: the needles (reference images by
// name, or given directly as Base64 PNG files per display scale), the option records of imgLocate,
// imgLocateAll and createScreenshot, the screenshot's area, and the colour that `pixel` answers. The readers
// keep no state; their reasons go into the operation's TypeError "{name}: argument {n}: {reason}".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/geometry.h"
#include "base/json.h"
#include "base/result.h"
#include "rpa/engine/host_call.h"
#include "rpa/image/screen.h"

namespace larkspire::rpa::image_locate {

// The order of a search's results: rows top to bottom, columns left to right, or best first.
enum class SortBy { YX, XY, Confidence };
constexpr auto json_enum(json::Tag<SortBy>)
{
    return json::enumeration<SortBy>("y,x", "x,y", "confidence");
}

// An area field: a box of four numbers (the record reader leaves null absent).
struct AreaField {
    Result<Box> operator()(Json&, json::ReadContext const&) const;
};

// Of imgLocate (argument 2). Unset: allowMissing false, timeout 5 s, confidence 0.95, grayscale false, no area
// (the default area, else every monitor), scaleNeedle true, no returnIndex, sortBy "y,x".
struct ImgLocateOptions {
    std::optional<bool> allow_missing;
    std::optional<double> timeout;
    std::optional<double> confidence;
    std::optional<bool> grayscale;
    std::optional<Box> area;
    std::optional<bool> scale_needle;
    std::optional<std::uint64_t> return_index;
    std::optional<SortBy> sort_by;
};
constexpr auto json_record(json::Tag<ImgLocateOptions>)
{
    using O = ImgLocateOptions;
    return json::record<O>("ImgLocateOptions", json::optional("allowMissing", &O::allow_missing),
        json::optional("timeout", &O::timeout), json::optional("confidence", &O::confidence),
        json::optional("grayscale", &O::grayscale), json::optional("area", &O::area, AreaField {}),
        json::optional("scaleNeedle", &O::scale_needle),
        json::optional("returnIndex", &O::return_index, json::integer<std::uint64_t>("usize")),
        json::optional("sortBy", &O::sort_by))
        .refusing_unknown_fields();
}

// Of imgLocateAll (argument 2). Unset: timeout 0 (one pass), stopAtMatches 1, the rest as for imgLocate.
struct ImgLocateAllOptions {
    std::optional<double> timeout;
    std::optional<std::uint64_t> stop_at_matches;
    std::optional<double> confidence;
    std::optional<bool> grayscale;
    std::optional<Box> area;
    std::optional<bool> scale_needle;
    std::optional<SortBy> sort_by;
};
constexpr auto json_record(json::Tag<ImgLocateAllOptions>)
{
    using O = ImgLocateAllOptions;
    return json::record<O>("ImgLocateAllOptions", json::optional("timeout", &O::timeout),
        json::optional("stopAtMatches", &O::stop_at_matches, json::integer<std::uint64_t>("usize")),
        json::optional("confidence", &O::confidence), json::optional("grayscale", &O::grayscale),
        json::optional("area", &O::area, AreaField {}), json::optional("scaleNeedle", &O::scale_needle),
        json::optional("sortBy", &O::sort_by))
        .refusing_unknown_fields();
}

// Of createScreenshot (argument 2). Unset: false for both.
struct ScreenshotOptions {
    std::optional<bool> no_transmit;
    std::optional<bool> default_area;
};
constexpr auto json_record(json::Tag<ScreenshotOptions>)
{
    return json::record<ScreenshotOptions>("ScreenshotOptions",
        json::optional("noTransmit", &ScreenshotOptions::no_transmit),
        json::optional("defaultArea", &ScreenshotOptions::default_area))
        .refusing_unknown_fields();
}

// Images given directly: needle name → scale key ("1", "1.25") → Base64 texts of PNG files, both maps in
// ascending byte order of their keys.
using NeedleImages = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// The needles argument: one name, several names in their order (repeats kept), or images given directly.
struct Needles {
    std::variant<std::string, std::vector<std::string>, NeedleImages> value;
};

// The images of a needle made at one display scale (1 for 100 %), each the bytes of a PNG file.
struct NeedleVariant {
    double scale = 1;
    std::vector<std::string> images;
    friend bool operator==(NeedleVariant const&, NeedleVariant const&) = default;
};

// What the search looks for under one name.
struct Needle {
    std::string name;
    std::vector<NeedleVariant> variants;
    friend bool operator==(Needle const&, Needle const&) = default;
};

// Argument `index` as Needles; anything else is the TypeError with "data did not match any variant of untagged
// enum Needles", whatever inside it did not fit.
api::HostResult<Needles> needles_argument(api::HostCall const&, std::size_t index);

// One needle per name, in name order, with one variant per scale key in key order. Every Base64 text of a key is
// decoded before its key is parsed; the first fault ends the whole decoding: "Image {name} is not base64:
// {fault}" or "Invalid scale {key}". An empty inner object gives a needle without variants.
Result<std::vector<Needle>> decode_needle_images(NeedleImages const&);

// A scale key as a decimal number: optional sign, digits with an optional fraction and exponent, or inf,
// infinity and nan in any case; nothing else, no white space. None when it does not read.
std::optional<double> parse_scale(std::string_view);

// round(scale x 100) with halves away from zero, saturating; NaN gives 0. Needle variants and monitors are
// matched by it.
std::int64_t scale_percent(double scale);

// The area argument of createScreenshot (not null): a box of x, y, width and height (object or list of four
// numbers), else an object of left, top, width and height, each number rounded; otherwise "data did not match
// any variant of untagged enum ScreenshotArea". With both sets of members the first wins.
Result<Box> read_screenshot_area(Json const&);

// The colour that `pixel` answers.
struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(Color, Color) = default;
};
// {"b", "g", "r"}.
Json color_to_json(Color);

} // namespace larkspire::rpa::image_locate

// "Color { r: 255, g: 128, b: 0 }"
template <> struct fmt::formatter<larkspire::rpa::image_locate::Color> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::image_locate::Color colour, format_context& context) const
    {
        return fmt::format_to(context.out(), "Color {{ r: {}, g: {}, b: {} }}", colour.r, colour.g, colour.b);
    }
};
