// The options of the text searches as scripts pass them, and the colour filters, padding and colour logic as the
// backend receives them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "rpa/vision/vision_options.h"

namespace larkspire::rpa::vision {
namespace {

constexpr std::string_view all_fields = "`allowMissing`, `timeout`, `regex`, `caseInsensitive`, `key`, `colors`, "
                                        "`colorLogic`, `padding`, `confidence`, `area`, `returnIndex`, "
                                        "`stopAtMatches`, `sortBy`, `finalRemoteSearch`";

// The options argument read from JSON text: the options, or the TypeError's text.
api::HostResult<VisionOptions> read(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    std::vector<Json> const args { Json("OK"), value ? *value : Json() };
    return read_arguments(api::HostCall { "imgLocateVision", args });
}

std::string error_of(std::string_view text)
{
    auto const options = read(text);
    return options ? std::string("(read)") : options.error().text;
}

TEST(VisionOptions, AbsentForNullOrLeftOutAndEveryFieldReadByNameOrPosition)
{
    for (auto const* text : { "null", "{}",
             "[null, null, null, null, null, null, null, null, null, null, null, null, "
             "null, null]" }) {
        SCOPED_TRACE(text);
        auto const options = read(text);
        ASSERT_TRUE(options) << options.error().text;
        EXPECT_FALSE(options->allow_missing || options->timeout || options->key || options->colors || options->padding
            || options->area || options->return_index || options->final_remote_search);
    }
    EXPECT_TRUE(read_arguments(api::HostCall { "imgLocateVision", {} })) << "no options argument at all";

    auto const all = read(R"({"allowMissing": true, "timeout": 2.5, "regex": true, "caseInsensitive": false,
        "key": "k", "colors": [{"r": 255, "g": 0, "b": 0}], "colorLogic": {"and": null}, "padding": [1, 2, 3, 4],
        "confidence": 0.8, "area": [1, 2, 3, 4], "returnIndex": 18446744073709551615, "stopAtMatches": 3,
        "sortBy": "confidence", "finalRemoteSearch": false})");
    ASSERT_TRUE(all) << all.error().text;
    EXPECT_EQ(all->timeout, 2.5);
    EXPECT_EQ(all->key, "k");
    ASSERT_TRUE(all->colors);
    EXPECT_EQ(*all->colors, (std::vector { ColorFilter { .r = 255, .g = 0, .b = 0 } }));
    EXPECT_EQ(all->color_logic, ColorLogic::And);
    EXPECT_EQ(all->padding, (Padding { std::array<std::uint32_t, 4> { 1, 2, 3, 4 } }));
    EXPECT_EQ(all->area, (Box { 1, 2, 3, 4 }));
    EXPECT_EQ(all->return_index, 18446744073709551615u);
    EXPECT_EQ(all->sort_by, image_locate::SortBy::Confidence);
    EXPECT_EQ(all->final_remote_search, false);
}

TEST(VisionOptions, RefusesWhatIsNotTheirFormWithTheReadersTexts)
{
    struct Case {
        std::string_view json;
        std::string error;
    };
    std::vector<Case> const cases {
        { "[null, null, null, null, null, null, null, null, null, null, null, null, null]",
            "invalid length 13, expected struct VisionOptions with 14 elements" },
        { R"({"grayscale": true})", fmt::format("unknown field `grayscale`, expected one of {}", all_fields) },
        { "\"fast\"", "invalid type: string \"fast\", expected struct VisionOptions" },
        { R"({"key": 5})", "invalid type: integer `5`, expected a string" },
        { R"({"colors": {"r": 1}})", "invalid type: map, expected a sequence" },
        { R"({"colors": [{"r": 255, "g": 0}]})", "missing field `b`" },
        { R"({"colors": [{"r": 256, "g": 0, "b": 0}]})", "invalid value: integer `256`, expected u8" },
        { R"({"colors": [{"r": 1.5, "g": 0, "b": 0}]})", "invalid type: floating point `1.5`, expected u8" },
        { R"({"colors": [{"r": null, "g": 0, "b": 0}]})", "invalid type: null, expected u8" },
        { R"({"colors": [{"r": 1, "g": 2, "b": 3, "hue": 4}]})",
            "unknown field `hue`, expected one of `r`, `g`, `b`, `minFraction`, `maxFraction`, `padding`, `region`, "
            "`tolerance`" },
        { R"({"colors": [[1, 2, 3]]})", "invalid length 3, expected struct ColorFilter with 8 elements" },
        { R"({"colors": [{"r": 1, "g": 2, "b": 3, "region": "all"}]})",
            "unknown variant `all`, expected one of `inside`, `outside`, `both`" },
        { R"({"colorLogic": "AND"})", "unknown variant `AND`, expected `or` or `and`" },
        { R"({"colorLogic": {"and": null, "or": null}})", "invalid value: map, expected map with a single key" },
        { R"({"colorLogic": 1})", "invalid type: integer `1`, expected string or map" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(error_of(c.json), "imgLocateVision: argument 2: " + c.error);
    }
    for (auto const* padding : { "5.5", "-1", "4294967296", "[1, 2, 3]", "[1, 2, 3, -4]", "\"5\"" }) {
        SCOPED_TRACE(padding);
        EXPECT_EQ(error_of(fmt::format(R"({{"padding": {}}})", padding)),
            "imgLocateVision: argument 2: data did not match any variant of untagged enum Padding");
        EXPECT_EQ(error_of(fmt::format(R"({{"colors": [{{"r": 0, "g": 0, "b": 0, "padding": {}}}]}})", padding)),
            "imgLocateVision: argument 2: data did not match any variant of untagged enum Padding");
    }
    for (auto const* padding : { "5", "4294967295", "[1, 2, 3, 4]" }) {
        SCOPED_TRACE(padding);
        EXPECT_TRUE(read(fmt::format(R"({{"padding": {}}})", padding)));
    }
}

TEST(VisionOptions, FiltersAreWrittenWithSortedMembersAndTheirFractionsAsDoubles)
{
    struct Case {
        std::string_view colors;
        std::string written;
    };
    std::vector<Case> const cases {
        { R"([{"r": 1, "g": 2, "b": 3, "region": "both"}])", R"([{"b":3,"g":2,"r":1,"region":"both"}])" },
        { R"([{"r": 0, "g": 128, "b": 255, "minFraction": 1, "maxFraction": 0.25, "tolerance": 10,
              "padding": 5, "region": {"inside": null}}, [9, 8, 7, null, null, [1, 2, 3, 4], null, 1e-7]])",
            R"([{"b":255,"g":128,"maxFraction":0.25,"minFraction":1.0,"padding":5,"r":0,"region":"inside",)"
            R"("tolerance":10.0},{"b":7,"g":8,"padding":[1,2,3,4],"r":9,"tolerance":1e-07}])" },
        { "[]", "[]" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.colors);
        auto const options = read(fmt::format(R"({{"colors": {}}})", c.colors));
        ASSERT_TRUE(options) << options.error().text;
        ASSERT_TRUE(options->colors);
        EXPECT_EQ(json::dump(colors_to_json(*options->colors)), c.written);
        EXPECT_EQ(colors_display(options->colors), c.written);
    }
    EXPECT_EQ(colors_display(std::nullopt), "none");
    EXPECT_EQ(return_index_display(std::nullopt), "none");
    EXPECT_EQ(return_index_display(2), "2");
    EXPECT_EQ(json::dump((Padding { 7u }).to_json()), "7");
}

} // namespace
} // namespace larkspire::rpa::vision
