// The places that an image search found: their record with its JSON and log forms, the removal of weaker
// results that overlap stronger ones, and the order a script asks for. Pure functions of their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "rpa/image/image_locate_arguments.h"

namespace larkspire::rpa::image_locate {

// One found place in pixels of the virtual screen; the centre is the box's corner plus half its size (rounded
// towards zero). Image location leaves the text absent; the vision search may fill it.
struct BoxWithCenterConfidenceAndText {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t center_x = 0;
    std::int32_t center_y = 0;
    double confidence = 0;
    std::optional<std::string> text;
    friend bool operator==(BoxWithCenterConfidenceAndText const&, BoxWithCenterConfidenceAndText const&) = default;
};

// {"centerX", "centerY", "confidence", "height", "width", "x", "y"}, and "text" only when there is one.
Json box_to_json(BoxWithCenterConfidenceAndText const&);

// "[BoxWithCenterConfidenceAndText(x=1, y=2, width=3, height=4, center_x=2, center_y=4, confidence=0.97,
// text=None), ...]"; a text is written between single quotes; an empty list is "[]".
std::string format_boxes(std::span<BoxWithCenterConfidenceAndText const>);

// A number as log lines of found places show it: the shortest digits that read back as it, always with a
// fraction ("1.0"), in exponent form below 1e-4 and from 1e16 on ("5e-5", "1e16"), zero excepted; "NaN", "inf".
std::string debug_number(double);

// A number as the other log lines and messages of image location show it: the shortest digits that read back
// as it, without exponent and without a fraction when whole ("5", "0.95"); "NaN", "inf", "-inf".
std::string display_number(double);

// Of boxes that overlap (sharing more than an edge), the one with the highest confidence stays; with equal
// confidences the one first in the list. The result is in descending order of confidence. Each box dropped is
// logged at debug level with its place in that order.
std::vector<BoxWithCenterConfidenceAndText> remove_overlaps(std::vector<BoxWithCenterConfidenceAndText>);

// Confidence: best first. "y,x": rows from the top, each row left to right; a box belongs to the row of the
// box that opened it while its centre lies at most half that box's height below that box's centre. "x,y": the
// same with columns. Stable: equal places keep their order.
std::vector<BoxWithCenterConfidenceAndText> sort_results(std::vector<BoxWithCenterConfidenceAndText>, SortBy);

} // namespace larkspire::rpa::image_locate
