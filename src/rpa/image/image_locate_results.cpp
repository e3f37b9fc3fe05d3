#include "rpa/image/image_locate_results.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "logs/log.h"
#include "rpa/api/data_operations.h"

namespace larkspire::rpa::image_locate {

namespace {

constexpr std::string_view log_target = "rpa";

using ResultBox = BoxWithCenterConfidenceAndText;

// Orders doubles as IEEE 754's total order does (-NaN < -inf < ... < -0 < +0 < ... < inf < NaN) when compared
// as signed integers.
std::int64_t total_order_key(double value)
{
    auto const bits = std::bit_cast<std::int64_t>(value);
    return bits ^ ((bits >> 63) & std::numeric_limits<std::int64_t>::max());
}

void sort_by_confidence(std::vector<ResultBox>& boxes)
{
    std::ranges::stable_sort(boxes, [](ResultBox const& a, ResultBox const& b) {
        return total_order_key(a.confidence) > total_order_key(b.confidence);
    });
}

bool overlap(ResultBox const& a, ResultBox const& b)
{
    // In 64 bits: a box at the edge of the 32-bit range would wrap its far edge around.
    return std::int64_t { a.x } < std::int64_t { b.x } + b.width
        && std::int64_t { b.x } < std::int64_t { a.x } + a.width
        && std::int64_t { a.y } < std::int64_t { b.y } + b.height
        && std::int64_t { b.y } < std::int64_t { a.y } + a.height;
}

// Lines (rows or columns) along one axis: sorted by the centre on `along`, grouped while within half the first
// box's `extent`, each line sorted by the centre on `across`.
template <auto along, auto extent, auto across> std::vector<ResultBox> in_lines(std::vector<ResultBox> boxes)
{
    std::ranges::stable_sort(boxes, {}, along);
    std::vector<ResultBox> sorted;
    sorted.reserve(boxes.size());
    auto line_start = boxes.begin();
    while (line_start != boxes.end()) {
        ResultBox const& first = *line_start;
        auto line_end = std::find_if(line_start + 1, boxes.end(), [&](ResultBox const& box) {
            double const distance = static_cast<double>(std::int64_t { box.*along } - first.*along);
            return distance > 0.5 * first.*extent;
        });
        std::stable_sort(
            line_start, line_end, [](ResultBox const& a, ResultBox const& b) { return a.*across < b.*across; });
        sorted.insert(sorted.end(), line_start, line_end);
        line_start = line_end;
    }
    return sorted;
}

} // namespace

Json box_to_json(ResultBox const& box)
{
    Json json { { "x", box.x }, { "y", box.y }, { "width", box.width }, { "height", box.height },
        { "centerX", box.center_x }, { "centerY", box.center_y }, { "confidence", box.confidence } };
    if (box.text)
        json["text"] = *box.text;
    return json;
}

std::string format_boxes(std::span<ResultBox const> boxes)
{
    std::string text = "[";
    for (auto const& box : boxes) {
        fmt::format_to(std::back_inserter(text),
            "{}BoxWithCenterConfidenceAndText(x={}, y={}, width={}, height={}, center_x={}, center_y={}, "
            "confidence={}, text={})",
            text.size() > 1 ? ", " : "", box.x, box.y, box.width, box.height, box.center_x, box.center_y,
            debug_number(box.confidence), box.text ? fmt::format("'{}'", *box.text) : std::string("None"));
    }
    text += "]";
    return text;
}

std::string debug_number(double value)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::array<char, 32> buffer {};
    double const magnitude = std::fabs(value);
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
        // "5e-05" becomes "5e-5", "1e+16" becomes "1e16".
        auto const end
            = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific).ptr;
        std::string_view const text(buffer.data(), end);
        auto const e = text.find('e');
        std::string_view exponent = text.substr(e + 1);
        bool const negative = exponent.starts_with('-');
        exponent.remove_prefix(1);
        exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
        return fmt::format("{}e{}{}", text.substr(0, e), negative ? "-" : "", exponent);
    }
    auto const end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed).ptr;
    std::string text(buffer.data(), end);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

std::string display_number(double value)
{
    if (std::isnan(value))
        return "NaN";
    return api::plain_decimal(value); // "inf" and "-inf" as they are
}

std::vector<ResultBox> remove_overlaps(std::vector<ResultBox> boxes)
{
    sort_by_confidence(boxes);
    std::vector<ResultBox> kept;
    for (std::size_t index = 0; index < boxes.size(); ++index) {
        auto const& box = boxes[index];
        if (std::ranges::any_of(kept, [&](ResultBox const& earlier) { return overlap(box, earlier); })) {
            LOG_DEBUG(log_target,
                "Discarding overlapping result [{}] at Box(x={}, y={}, width={}, height={}) with confidence {:.3f}",
                index, box.x, box.y, box.width, box.height, box.confidence);
            continue;
        }
        kept.push_back(box);
    }
    return kept;
}

std::vector<ResultBox> sort_results(std::vector<ResultBox> boxes, SortBy order)
{
    switch (order) {
    case SortBy::Confidence:
        sort_by_confidence(boxes);
        return boxes;
    case SortBy::YX:
        return in_lines<&ResultBox::center_y, &ResultBox::height, &ResultBox::center_x>(std::move(boxes));
    case SortBy::XY:
        return in_lines<&ResultBox::center_x, &ResultBox::width, &ResultBox::center_y>(std::move(boxes));
    }
    return boxes;
}

} // namespace larkspire::rpa::image_locate
