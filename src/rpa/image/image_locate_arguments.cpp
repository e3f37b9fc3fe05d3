#include "rpa/image/image_locate_arguments.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/encoding.h"
#include "rpa/api/arguments.h"
#include "rpa/api/positions.h"

namespace larkspire::rpa::image_locate {

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool equals_ignoring_case(std::string_view text, std::string_view lower)
{
    return std::ranges::equal(
        text, lower, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// A list of Base64 texts: one text, or a list of texts.
std::optional<std::vector<std::string>> texts_of(Json const& value)
{
    if (value.is_string())
        return std::vector { value.get<std::string>() };
    if (!value.is_array())
        return std::nullopt;
    std::vector<std::string> texts;
    for (auto const& element : value) {
        if (!element.is_string())
            return std::nullopt;
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Fills `needles` from the value; false when it is none of the three forms.
bool read_needles(Json const& value, Needles& needles)
{
    if (value.is_string()) {
        needles.value = value.get<std::string>();
        return true;
    }
    if (value.is_array()) {
        std::vector<std::string> names;
        for (auto const& element : value) {
            if (!element.is_string())
                return false;
            names.push_back(element.get<std::string>());
        }
        needles.value = std::move(names);
        return true;
    }
    if (!value.is_object())
        return false;
    NeedleImages images;
    for (auto const& [name, scales] : value.items()) {
        if (!scales.is_object())
            return false;
        auto& needle = images[name];
        for (auto const& [key, texts] : scales.items()) {
            auto list = texts_of(texts);
            if (!list)
                return false;
            needle.emplace(key, std::move(*list));
        }
    }
    needles.value = std::move(images);
    return true;
}

// The decimal magnitude of digits that from_chars found out of range: positive overflows to infinity, the rest
// underflows to zero.
double out_of_range(std::string_view digits, bool negative)
{
    auto const exponent_at = digits.find_first_of("eE");
    std::string_view const mantissa = digits.substr(0, exponent_at);
    std::int64_t exponent = 0;
    if (exponent_at != std::string_view::npos) {
        std::string_view text = digits.substr(exponent_at + 1);
        bool const exponent_negative = text.starts_with('-');
        if (text.starts_with('-') || text.starts_with('+'))
            text.remove_prefix(1);
        for (char const c : text)
            exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), std::int64_t { 1 } << 40);
        if (exponent_negative)
            exponent = -exponent;
    }
    auto const point = mantissa.find('.');
    std::string_view const whole = mantissa.substr(0, point);
    std::string_view const fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
    auto const first_whole = whole.find_first_not_of('0');
    std::int64_t magnitude = 0;
    if (first_whole != std::string_view::npos)
        magnitude = static_cast<std::int64_t>(whole.size() - first_whole);
    else
        magnitude = -static_cast<std::int64_t>(std::min(fraction.find_first_not_of('0'), fraction.size()));
    double const value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -value : value;
}

} // namespace

Result<Box> AreaField::operator()(Json& value, json::ReadContext const&) const
{
    auto area = TRY(api::read_area_argument(value));
    if (!area)
        return json::no_matching_variant("AreaArgument");
    return *area;
}

api::HostResult<Needles> needles_argument(api::HostCall const& call, std::size_t index)
{
    Needles needles;
    if (!read_needles(api::json_argument(call, index), needles))
        return api::argument_error(call, index, json::no_matching_variant("Needles").error());
    return needles;
}

Result<std::vector<Needle>> decode_needle_images(NeedleImages const& images)
{
    std::vector<Needle> needles;
    for (auto const& [name, scales] : images) {
        Needle needle { name, {} };
        for (auto const& [key, texts] : scales) {
            NeedleVariant variant;
            for (auto const& text : texts) {
                auto bytes = base64_decode(text);
                if (!bytes)
                    return error_text(fmt::format("Image {} is not base64: {}", name, bytes.error().message));
                variant.images.push_back(std::move(*bytes));
            }
            auto const scale = parse_scale(key);
            if (!scale)
                return error_text(fmt::format("Invalid scale {}", key));
            variant.scale = *scale;
            needle.variants.push_back(std::move(variant));
        }
        needles.push_back(std::move(needle));
    }
    return needles;
}

std::optional<double> parse_scale(std::string_view text)
{
    bool const negative = text.starts_with('-');
    if (text.starts_with('-') || text.starts_with('+'))
        text.remove_prefix(1);
    if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (equals_ignoring_case(text, "nan"))
        return std::numeric_limits<double>::quiet_NaN();

    // Digits, an optional fraction (digits on at least one side of the point) and an optional exponent, as a
    // whole: from_chars alone would stop quietly at the first character it does not take.
    std::size_t at = 0;
    auto const digits = [&] {
        std::size_t const from = at;
        while (at < text.size() && is_digit(text[at]))
            ++at;
        return at - from;
    };
    std::size_t count = digits();
    if (at < text.size() && text[at] == '.') {
        ++at;
        count += digits();
    }
    if (count == 0)
        return std::nullopt;
    if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
        ++at;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            ++at;
        if (digits() == 0)
            return std::nullopt;
    }
    if (at != text.size())
        return std::nullopt;

    double value = 0;
    auto const [end, code] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (code == std::errc::result_out_of_range)
        return out_of_range(text, negative);
    if (code != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return negative ? -value : value;
}

std::int64_t scale_percent(double scale)
{
    double const percent = std::round(scale * 100);
    if (std::isnan(percent))
        return 0;
    // 2^63 is exactly representable; anything at or beyond it saturates.
    if (percent >= 9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::max();
    if (percent <= -9223372036854775808.0)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(percent);
}

Result<Box> read_screenshot_area(Json const& value)
{
    auto numbers = api::four_numbers(value, { "x", "y", "width", "height" });
    if (!numbers && value.is_object())
        numbers = api::four_numbers(value, { "left", "top", "width", "height" });
    if (!numbers)
        return json::no_matching_variant("ScreenshotArea");
    return Box { api::rounded_coordinate((*numbers)[0]), api::rounded_coordinate((*numbers)[1]),
        api::rounded_coordinate((*numbers)[2]), api::rounded_coordinate((*numbers)[3]) };
}

Json color_to_json(Color colour)
{
    return Json { { "r", colour.r }, { "g", colour.g }, { "b", colour.b } };
}

} // namespace larkspire::rpa::image_locate
