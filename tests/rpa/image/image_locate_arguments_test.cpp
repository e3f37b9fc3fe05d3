// What scripts pass to the image-location operations and how found places come back: positions and areas,
// the option records, the needles (names or Base64 images per scale), the screenshot area, the colour; the
// found places' JSON and log forms, the removal of overlaps and the orders a script can ask for.
#include <climits>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "logs/log_fixture.h"
#include "rpa/api/arguments.h"
#include "rpa/api/positions.h"
#include "rpa/image/image_locate_arguments.h"
#include "rpa/image/image_locate_results.h"

namespace larkspire::rpa::image_locate {
namespace {

using ResultBox = BoxWithCenterConfidenceAndText;

Json parsed(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

std::string general_error(std::string_view function)
{
    return fmt::format("{}: the position must be x and y, a Point, a Box or a list of 2 or 4 numbers", function);
}

TEST(PositionArgument, ReadsPointsBoxesAndListsAndRefusesTheRest)
{
    struct Case {
        std::string_view json;
        std::optional<Point> point;
        std::string error; // Empty: no error.
    };
    std::vector<Case> const cases {
        { "null", std::nullopt, "" },
        { "[10.5, 20.5]", Point { 11, 21 }, "" },
        { "[-10.5, 2.4]", Point { -11, 2 }, "" },
        { "[10, 20, 101, 51]", Point { 60, 45 }, "" },
        { R"({"x": 1.5, "y": 2.5})", Point { 2, 3 }, "" },
        { R"({"x": 10, "y": 20, "width": 3})", Point { 10, 20 }, "" },
        { R"({"x": 10.9, "y": 0, "width": 3, "height": 3})", Point { 11, 1 }, "" },
        { R"({"x": 10, "y": 20, "width": 4, "height": 6, "centerX": 0, "confidence": 0.99})", Point { 12, 23 }, "" },
        { "[1e12, -1e12]", Point { INT_MAX, INT_MIN }, "" },
        // The centre of a box at the end of the range stays there instead of wrapping around.
        { "[2147483000, -2147483000, 2000, -2000]", Point { INT_MAX, INT_MIN }, "" },
        { "[1, \"a\"]", std::nullopt, "If first_arg is an int, y must be an int/float" },
        { "[\"a\", 1]", std::nullopt, general_error("click") },
        { "[1]", std::nullopt, general_error("click") },
        { "[1, 2, 3]", std::nullopt, general_error("click") },
        { "[1, 2, 3, \"4\"]", std::nullopt, general_error("click") },
        { "[1, 2, 3, 4, 5]", std::nullopt, general_error("click") },
        { "{}", std::nullopt, general_error("click") },
        { R"({"x": 1})", std::nullopt, general_error("click") },
        { R"({"x": 1, "y": "2"})", std::nullopt, general_error("click") },
        { "true", std::nullopt, general_error("click") },
        { "5", std::nullopt, general_error("click") },
        { "\"10,20\"", std::nullopt, general_error("click") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const read = api::position_argument(parsed(c.json), "click");
        if (!c.error.empty()) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), (api::HostError { api::HostErrorKind::TypeError, c.error }));
            continue;
        }
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_EQ(*read, c.point);
    }
}

TEST(AreaArgument, RoundsHalvesAwayFromZeroAndClampsOrRefusesWithTheUntaggedMessage)
{
    struct Case {
        std::string_view json;
        std::optional<Box> box;
        bool fails = false;
    };
    std::vector<Case> const cases {
        { "null", std::nullopt },
        { "[10, 20.5, 300, 400.5]", Box { 10, 21, 300, 401 } },
        { R"({"x": -0.5, "y": 1.5, "width": 2.5, "height": 3})", Box { -1, 2, 3, 3 } },
        { "[10.5, 20.4, -0.5, 1e12]", Box { 11, 20, -1, INT_MAX } },
        { R"({"x": 1, "y": 2, "width": 3, "height": 4, "centerX": 2, "centerY": 4, "confidence": 1, "text": "a"})",
            Box { 1, 2, 3, 4 } },
        { "[1, 2, 3]", std::nullopt, true },
        { "\"abc\"", std::nullopt, true },
        { R"({"x": 1, "y": 2, "width": 3})", std::nullopt, true },
        { R"({"left": 1, "top": 2, "width": 3, "height": 4})", std::nullopt, true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        auto const read = api::read_area_argument(parsed(c.json));
        if (c.fails) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, "data did not match any variant of untagged enum AreaArgument");
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, c.box);
    }
}

template <typename Options> api::HostResult<Options> options_of(std::string_view name, std::string_view json)
{
    std::vector<Json> const args { Json(), parsed(json) };
    return api::options_argument<Options>(api::HostCall { .name = name, .args = args }, 1);
}

template <typename Options> std::string error_of(std::string_view name, std::string_view json)
{
    auto const read = options_of<Options>(name, json);
    if (read)
        return "(read)";
    EXPECT_EQ(read.error().kind, api::HostErrorKind::TypeError);
    return read.error().text;
}

TEST(ImageLocationOptions, AreReadByNameOrPositionWithTheRecordReadersTexts)
{
    for (auto const* json : { "null", "{}", "[null, null, null, null, null, null, null, null]" }) {
        SCOPED_TRACE(json);
        auto const read = options_of<ImgLocateOptions>("imgLocate", json);
        ASSERT_TRUE(read) << read.error().text;
        EXPECT_FALSE(read->allow_missing || read->timeout || read->confidence || read->grayscale || read->area
            || read->scale_needle || read->return_index || read->sort_by);
    }
    auto const full = options_of<ImgLocateOptions>("imgLocate",
        R"({"allowMissing": true, "timeout": 2, "confidence": 0.9, "grayscale": true, "area": [10, 20.5, 300, 400.5],
            "scaleNeedle": false, "returnIndex": 0, "sortBy": {"x,y": null}})");
    ASSERT_TRUE(full) << full.error().text;
    EXPECT_EQ(full->allow_missing, true);
    EXPECT_EQ(full->timeout, 2.0);
    EXPECT_EQ(full->confidence, 0.9);
    EXPECT_EQ(full->grayscale, true);
    EXPECT_EQ(full->area, (Box { 10, 21, 300, 401 }));
    EXPECT_EQ(full->scale_needle, false);
    EXPECT_EQ(full->return_index, 0u);
    EXPECT_EQ(full->sort_by, SortBy::XY);
    EXPECT_EQ(options_of<ImgLocateOptions>("imgLocate", R"({"sortBy": "confidence", "area": null})")->sort_by,
        SortBy::Confidence);
    auto const all
        = options_of<ImgLocateAllOptions>("imgLocateAll", "[3, 18446744073709551615, 1, false, null, true, \"x,y\"]");
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(all->stop_at_matches, std::numeric_limits<std::uint64_t>::max());

    std::string const locate_fields
        = "one of `allowMissing`, `timeout`, `confidence`, `grayscale`, `area`, `scaleNeedle`, `returnIndex`, `sortBy`";
    std::string const all_fields
        = "one of `timeout`, `stopAtMatches`, `confidence`, `grayscale`, `area`, `scaleNeedle`, `sortBy`";
    struct Case {
        std::string_view json;
        std::string error;
    };
    for (auto const& [json, error] : std::vector<Case> {
             { "[null, null]", "invalid length 2, expected struct ImgLocateOptions with 8 elements" },
             { "[null, null, null, null, null, null, null, null, null]",
                 "invalid length 9, expected fewer elements in array" },
             { "true", "invalid type: boolean `true`, expected struct ImgLocateOptions" },
             { R"({"timeoutSeconds": 5})", "unknown field `timeoutSeconds`, expected " + locate_fields },
             { R"({"stopAtMatches": 2})", "unknown field `stopAtMatches`, expected " + locate_fields },
             { R"({"returnIndex": -1})", "invalid value: integer `-1`, expected usize" },
             { R"({"returnIndex": 1.5})", "invalid type: floating point `1.5`, expected usize" },
             { R"({"timeout": "5"})", "invalid type: string \"5\", expected f64" },
             { R"({"grayscale": 1})", "invalid type: integer `1`, expected a boolean" },
             { R"({"sortBy": "X,Y"})", "unknown variant `X,Y`, expected one of `y,x`, `x,y`, `confidence`" },
             { R"({"sortBy": 1})", "invalid type: integer `1`, expected string or map" },
             { R"({"area": [1, 2, 3]})", "data did not match any variant of untagged enum AreaArgument" },
             { R"({"area": {"x": 1, "y": 2, "width": 3}})",
                 "data did not match any variant of untagged enum AreaArgument" },
         }) {
        SCOPED_TRACE(json);
        EXPECT_EQ(error_of<ImgLocateOptions>("imgLocate", json), "imgLocate: argument 2: " + error);
    }
    for (auto const& [json, error] : std::vector<Case> {
             { R"({"returnIndex": 1})", "unknown field `returnIndex`, expected " + all_fields },
             { R"({"allowMissing": true})", "unknown field `allowMissing`, expected " + all_fields },
             { R"({"stopAtMatches": -2})", "invalid value: integer `-2`, expected usize" },
             { "[1]", "invalid length 1, expected struct ImgLocateAllOptions with 7 elements" },
         }) {
        SCOPED_TRACE(json);
        EXPECT_EQ(error_of<ImgLocateAllOptions>("imgLocateAll", json), "imgLocateAll: argument 2: " + error);
    }
    EXPECT_EQ(error_of<ScreenshotOptions>("createScreenshot", R"({"area": 1})"),
        "createScreenshot: argument 2: unknown field `area`, expected `noTransmit` or `defaultArea`");
    EXPECT_EQ(error_of<ScreenshotOptions>("createScreenshot", "[true]"),
        "createScreenshot: argument 2: invalid length 1, expected struct ScreenshotOptions with 2 elements");
}

api::HostResult<Needles> needles_of(std::string_view json)
{
    std::vector<Json> const args { parsed(json) };
    return needles_argument(api::HostCall { .name = "imgLocate", .args = args }, 0);
}

TEST(NeedlesArgument, IsANameAListOfNamesOrImagesPerScaleAndNothingElse)
{
    EXPECT_EQ(std::get<std::string>(needles_of("\"logo\"")->value), "logo");
    EXPECT_EQ(std::get<std::vector<std::string>>(needles_of(R"(["logo", "icon", "logo"])")->value),
        (std::vector<std::string> { "logo", "icon", "logo" }));
    EXPECT_TRUE(std::get<std::vector<std::string>>(needles_of("[]")->value).empty());
    EXPECT_TRUE(std::get<NeedleImages>(needles_of("{}")->value).empty());
    auto const images = needles_of(R"({"logo": {"1": "AA==", "1.5": ["AQ==", "Ag=="]}, "icon": {}})");
    ASSERT_TRUE(images) << images.error().text;
    EXPECT_EQ(std::get<NeedleImages>(images->value),
        (NeedleImages { { "icon", {} }, { "logo", { { "1", { "AA==" } }, { "1.5", { "AQ==", "Ag==" } } } } }));

    for (auto const* json : { "null", "5", R"(["logo", 1])", R"({"logo": "AA=="})", R"({"logo": {"1": 5}})",
             R"({"logo": {"1": ["AA==", null]}})", R"([["logo"]])" }) {
        SCOPED_TRACE(json);
        auto const read = needles_of(json);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(),
            (api::HostError { api::HostErrorKind::TypeError,
                "imgLocate: argument 1: data did not match any variant of untagged enum Needles" }));
    }
}

TEST(NeedleImagesDecoding, GivesOneVariantPerScaleInKeyOrderAndChecksBase64BeforeTheKey)
{
    auto const decoded = decode_needle_images({
        { "logo", { { "1.5", { "AQ==", "Ag==" } }, { "1", { "AA==" } }, { "2", {} } } },
        { "empty", {} },
    });
    ASSERT_TRUE(decoded) << decoded.error().message;
    EXPECT_EQ(*decoded,
        (std::vector<Needle> { { "empty", {} },
            { "logo",
                { { 1.0, { std::string(1, '\0') } }, { 1.5, { std::string(1, '\1'), std::string(1, '\2') } },
                    { 2.0, {} } } } }));

    struct Case {
        NeedleImages images;
        std::string error_start;
    };
    for (auto const& [images, error_start] : std::vector<Case> {
             { { { "logo", { { "x1", { "AA==" } } } } }, "Invalid scale x1" },
             { { { "logo", { { "x1", { "AA" } } } } }, "Image logo is not base64: " },
             { { { "logo", { { "1", { "AA== " } } } } }, "Image logo is not base64: " },
             { { { "logo", { { "1", { "AB==" } } } } }, "Image logo is not base64: " },
             { { { "logo", { { "1", { "A-==" } } } } }, "Image logo is not base64: " },
             // The first fault ends the decoding: the other needle is never looked at.
             { { { "a", { { "1", { "AA==" } }, { "one", { "AA==" } } } }, { "b", { { "1", { "!" } } } } },
                 "Invalid scale one" },
         }) {
        auto const failed = decode_needle_images(images);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message.starts_with(error_start)) << failed.error().message;
        if (error_start.ends_with(": ")) {
            EXPECT_GT(failed.error().message.size(), error_start.size()) << "the fault is described";
        }
    }
}

TEST(ScaleKeys, AreWholeDecimalNumbersAndScalesBecomeWholePercents)
{
    double const infinity = std::numeric_limits<double>::infinity();
    struct Case {
        std::string_view key;
        std::optional<double> scale;
    };
    for (auto const& [key, scale] : std::vector<Case> { { "1", 1.0 }, { "1.25", 1.25 }, { "+1.5", 1.5 }, { "-2", -2.0 },
             { ".5", 0.5 }, { "5.", 5.0 }, { "1e2", 100.0 }, { "1E-2", 0.01 }, { "inf", infinity },
             { "Infinity", infinity }, { "-INF", -infinity }, { "1e400", infinity }, { "-1e400", -infinity },
             { "1e-400", 0.0 }, { "0.000e999", 0.0 }, { "", std::nullopt }, { " 1", std::nullopt },
             { "1 ", std::nullopt }, { "x1", std::nullopt }, { "1e", std::nullopt }, { ".", std::nullopt },
             { "e5", std::nullopt }, { "0x10", std::nullopt }, { "1.2.3", std::nullopt }, { "in", std::nullopt },
             { "nanx", std::nullopt }, { "1,5", std::nullopt }, { "+-1", std::nullopt } }) {
        SCOPED_TRACE(key);
        EXPECT_EQ(parse_scale(key), scale);
    }
    EXPECT_TRUE(std::isnan(parse_scale("NaN").value_or(0)));

    struct Percent {
        double scale;
        std::int64_t percent;
    };
    for (auto const& [scale, percent] : std::vector<Percent> { { 1.25, 125 }, { 1.0, 100 }, { 0.005, 1 },
             { -0.005, -1 }, { 0.004, 0 }, { std::nan(""), 0 }, { 1e300, INT64_MAX }, { -infinity, INT64_MIN } }) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(scale_percent(scale), percent);
    }
}

TEST(ScreenshotArea, IsABoxOrLeftTopWidthHeightAndTheBoxFormWins)
{
    struct Case {
        std::string_view json;
        std::optional<Box> rect;
    };
    for (auto const& [json, rect] : std::vector<Case> {
             { R"({"left": 0, "top": 0, "width": 100, "height": 50})", Box { 0, 0, 100, 50 } },
             { R"({"x": 1, "y": 2, "width": 3, "height": 4, "left": 10, "top": 20})", Box { 1, 2, 3, 4 } },
             { "[1.5, 2, 3, 4]", Box { 2, 2, 3, 4 } },
             { R"({"left": 0, "top": 0, "width": 100})", std::nullopt },
             { "\"abc\"", std::nullopt },
             { "[1, 2, 3]", std::nullopt },
         }) {
        SCOPED_TRACE(json);
        auto const read = read_screenshot_area(parsed(json));
        if (!rect) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().message, "data did not match any variant of untagged enum ScreenshotArea");
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(*read, *rect);
    }
}

TEST(Color, HasItsJsonAndDisplayForms)
{
    EXPECT_EQ(json::dump(color_to_json({ 255, 0, 0 })), R"({"b":0,"g":0,"r":255})");
    EXPECT_EQ(fmt::format("{}", Color { 255, 128, 0 }), "Color { r: 255, g: 128, b: 0 }");
}

ResultBox box(std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height, double confidence)
{
    return { x, y, width, height, api::clamped_sum(x, width / 2), api::clamped_sum(y, height / 2), confidence,
        std::nullopt };
}

// A box by its centre, for the orders, which only look at centres and sizes.
ResultBox centred(std::int32_t center_x, std::int32_t center_y, std::int32_t size = 20)
{
    return { center_x - size / 2, center_y - size / 2, size, size, center_x, center_y, 0.9, std::nullopt };
}

std::vector<std::pair<std::int32_t, std::int32_t>> centres(std::vector<ResultBox> const& boxes)
{
    std::vector<std::pair<std::int32_t, std::int32_t>> result;
    for (auto const& each : boxes)
        result.push_back({ each.center_x, each.center_y });
    return result;
}

class ResultsTest : public logs::test::LogTest { };

TEST_F(ResultsTest, OverlapsGiveWayToTheHigherConfidenceAndEdgesDoNotOverlap)
{
    auto const a = box(0, 0, 10, 10, 0.9);
    auto const b = box(5, 5, 10, 10, 0.95);
    auto const c = box(10, 0, 10, 10, 0.97);
    EXPECT_EQ(remove_overlaps({ a, b, c }), (std::vector { c, a }));
    EXPECT_EQ(messages(),
        std::vector<std::string> { "Discarding overlapping result [1] at Box(x=5, y=5, width=10, height=10) with "
                                   "confidence 0.950" });

    // Equal confidence: the first stays. Corners that touch: both stay.
    auto const first = box(0, 0, 10, 10, 0.9);
    auto const second = box(1, 1, 10, 10, 0.9);
    EXPECT_EQ(remove_overlaps({ first, second }), std::vector { first });
    auto const corner = box(10, 10, 10, 10, 0.99);
    EXPECT_EQ(remove_overlaps({ first, corner }), (std::vector { corner, first }));

    // At the end of the 32-bit range a far edge must not wrap around to the left.
    auto const wide = box(INT_MAX - 47, 0, 100, 10, 0.99);
    auto const inside = box(INT_MAX - 27, 0, 10, 10, 0.9);
    EXPECT_EQ(remove_overlaps({ inside, wide }), std::vector { wide });
    EXPECT_TRUE(remove_overlaps({}).empty());
}

TEST(ResultOrder, RowsAndColumnsAreMeasuredFromTheirFirstBox)
{
    EXPECT_EQ(centres(sort_results({ centred(50, 100), centred(10, 104), centred(30, 130) }, SortBy::YX)),
        (std::vector<std::pair<std::int32_t, std::int32_t>> { { 10, 104 }, { 50, 100 }, { 30, 130 } }));
    // Each box a little lower than the one before: the third is more than half a height below the first.
    EXPECT_EQ(centres(sort_results({ centred(30, 100), centred(20, 108), centred(10, 116) }, SortBy::YX)),
        (std::vector<std::pair<std::int32_t, std::int32_t>> { { 20, 108 }, { 30, 100 }, { 10, 116 } }));
    EXPECT_EQ(centres(sort_results({ centred(100, 50), centred(104, 10), centred(130, 30) }, SortBy::XY)),
        (std::vector<std::pair<std::int32_t, std::int32_t>> { { 104, 10 }, { 100, 50 }, { 130, 30 } }));

    auto low = box(0, 0, 1, 1, 0.5);
    auto high = box(5, 5, 1, 1, 0.9);
    auto same = box(9, 9, 1, 1, 0.5);
    EXPECT_EQ(sort_results({ low, high, same }, SortBy::Confidence), (std::vector { high, low, same }));
    EXPECT_EQ(sort_results({ low }, SortBy::YX), std::vector { low });
    EXPECT_TRUE(sort_results({}, SortBy::XY).empty());
}

TEST(FoundPlaces, HaveTheirJsonAndLogForms)
{
    auto plain = box(1, 2, 3, 4, 1.0);
    EXPECT_EQ(json::dump(box_to_json(plain)),
        R"({"centerX":2,"centerY":4,"confidence":1.0,"height":4,"width":3,"x":1,"y":2})");
    auto with_text = plain;
    with_text.confidence = 0.00005;
    with_text.text = "Opslaan";
    EXPECT_EQ(box_to_json(with_text)["text"], "Opslaan");
    EXPECT_EQ(format_boxes(std::vector { plain, with_text }),
        "[BoxWithCenterConfidenceAndText(x=1, y=2, width=3, height=4, center_x=2, center_y=4, confidence=1.0, "
        "text=None), BoxWithCenterConfidenceAndText(x=1, y=2, width=3, height=4, center_x=2, center_y=4, "
        "confidence=5e-5, text='Opslaan')]");
    EXPECT_EQ(format_boxes({}), "[]");

    struct Number {
        double value;
        std::string_view debug;
        std::string_view display;
    };
    for (auto const& [value, debug, display] :
        std::vector<Number> { { 0.9731, "0.9731", "0.9731" }, { 0, "0.0", "0" }, { 5, "5.0", "5" },
            { 1.5e-5, "1.5e-5", "0.000015" }, { 0.0001, "0.0001", "0.0001" }, { 1e16, "1e16", "10000000000000000" },
            { 1e15, "1000000000000000.0", "1000000000000000" }, { -2.5, "-2.5", "-2.5" },
            { std::nan(""), "NaN", "NaN" }, { std::numeric_limits<double>::infinity(), "inf", "inf" } }) {
        SCOPED_TRACE(debug);
        EXPECT_EQ(debug_number(value), debug);
        EXPECT_EQ(display_number(value), display);
    }
}

} // namespace
} // namespace larkspire::rpa::image_locate
