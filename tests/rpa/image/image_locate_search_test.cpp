// The image search on a fake screen: monitors at chosen DPIs with needles pasted at known places, a manual
// execution clock that the window cover's check moves on, and the screenshots queued for upload.
#include <chrono>
#include <climits>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "rpa/image/image_locate_search.h"
#include "rpa/image/lanczos_resize.h"
#include "support/fake_screen.h"
#include "support/image_locate_fakes.h"
#include "support/test_images.h"

namespace larkspire::rpa::image_locate {
namespace {

using namespace std::chrono_literals;
using matching::Image;
using platform::MonitorInfo;
using ResultBox = BoxWithCenterConfidenceAndText;

MonitorInfo monitor(Box bounds, std::uint32_t dpi = 96)
{
    MonitorInfo info;
    info.bounds = info.work_area = bounds;
    info.dpi_x = info.dpi_y = dpi;
    return info;
}

Image noise(std::uint64_t width, std::uint64_t height, std::uint32_t seed)
{
    return test_images::noise({ width, height }, seed);
}

Image scaled(Image const& image, double scale)
{
    auto made = matching::resize_lanczos4(image, scale, { 10000, 10000 });
    EXPECT_TRUE(made);
    return made ? *made : Image {};
}

Needle needle(std::string name, std::vector<std::pair<double, std::vector<Image>>> variants)
{
    Needle made { std::move(name), {} };
    for (auto const& [scale, images] : variants) {
        NeedleVariant variant { scale, {} };
        for (auto const& image : images)
            variant.images.push_back(test::png_of(image));
        made.variants.push_back(std::move(variant));
    }
    return made;
}

Box box_of(ResultBox const& found)
{
    return { found.x, found.y, found.width, found.height };
}

class SearchTest : public logs::test::LogTest {
protected:
    // A monitor of 400x300 at 100 % and one at 150 % to its right.
    SearchTest()
        : screen(std::make_shared<test::FakeScreen>(
            std::vector { monitor({ 0, 0, 400, 300 }), monitor({ 400, 0, 400, 300 }, 144) }))
    {
    }

    std::shared_ptr<RpaContext> make_context()
    {
        RpaContext::Parts parts;
        parts.execution_id = "exec-1";
        parts.time = &m_clock;
        parts.screen = screen;
        parts.image_locate_seams = seams;
        return std::make_shared<RpaContext>(std::move(parts));
    }

    api::HostResult<std::vector<ResultBox>> search(std::vector<Needle> const& needles, SearchOptions const& options)
    {
        if (!context)
            context = make_context();
        return image_locate::search(*context, needles, options);
    }

    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }
    std::vector<std::string> logged_starting(std::string_view start) const
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.starts_with(start))
                found.push_back(message);
        }
        return found;
    }

    std::shared_ptr<test::FakeScreen> screen;
    std::shared_ptr<test::RecordingSeams> seams = std::make_shared<test::RecordingSeams>();
    std::shared_ptr<RpaContext> context;
    Image const logo = noise(24, 16, 7);
};

TEST_F(SearchTest, FindsTheNeedleOnEveryMonitorAtThatMonitorsScaleInColourAndGray)
{
    test::paste(*screen, logo, 30, 40);
    test::paste(*screen, scaled(logo, 1.5), 500, 50);
    for (bool const grayscale : { false, true }) {
        SCOPED_TRACE(grayscale ? "gray" : "colour");
        context.reset();
        auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .stop_count = 2, .grayscale = grayscale });
        ASSERT_TRUE(found) << found.error().text;
        ASSERT_EQ(found->size(), 2u);
        EXPECT_EQ(box_of((*found)[0]), (Box { 30, 40, 24, 16 }));
        EXPECT_EQ(((*found)[0].center_x), 42);
        EXPECT_EQ(((*found)[0].center_y), 48);
        EXPECT_GT((*found)[0].confidence, 0.999);
        EXPECT_EQ(box_of((*found)[1]), (Box { 500, 50, 36, 24 }));
        EXPECT_GT((*found)[1].confidence, 0.95);
    }
    EXPECT_EQ(logged_starting("Resizing needle").size(), 2u);
    EXPECT_TRUE(logged("Resizing needle logo with 1.5 (from 1 to 1.5)"));
    EXPECT_EQ(logged_starting("logo[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=30, y=40, width=24, "
                              "height=16, center_x=42, center_y=48, confidence=")
                  .size(),
        2u);
    EXPECT_EQ(logged_starting("logo[0]@1.5 (resized) on monitor 1: [BoxWithCenterConfidenceAndText(x=500, y=50, "
                              "width=36, height=24")
                  .size(),
        2u);
    EXPECT_EQ(seams->queued_areas(),
        (std::vector<std::string> { "0,0 400x300", "400,0 400x300", "0,0 400x300", "400,0 400x300" }));
    EXPECT_EQ(seams->queued().front().execution_id, "exec-1");
}

TEST_F(SearchTest, ChoosesTheImagesForEachMonitorScaleAndResizesOncePerCall)
{
    Image const small = noise(10, 10, 1);
    Image const large = noise(15, 15, 2);
    struct Case {
        std::string name;
        std::uint32_t dpi;
        std::vector<std::pair<double, std::vector<Image>>> variants;
        bool scale_needle;
        std::vector<std::string> expected; // Log lines, each the start of a message.
    };
    std::vector<Case> const cases {
        { "1 and 1.5 at 125 %", 120, { { 1, { small } }, { 1.5, { large } } }, true,
            { "Resizing needle logo with 0.83 (from 1.5 to 1.25)",
                "logo[0]@1.25 (resized) on monitor 0: no match, best 0.0000 at Box(x=0, y=0, width=12, height=12), "
                "needed 0.8000, in " } },
        { "1 and 1.5 at 125 % unscaled", 120, { { 1, { small } }, { 1.5, { large } } }, false,
            { "logo[0]@1.25 on monitor 0: no match, best 0.0000 at Box(x=0, y=0, width=15, height=15), needed "
              "0.9500" } },
        { "1.01 at 100 %", 96, { { 1.01, { large } } }, true,
            { "Resizing needle logo with 0.99 skipped (scale=0.99 from 1.01 to 1)",
                "logo[0]@1 on monitor 0: no match, best 0.0000 at Box(x=0, y=0, width=15, height=15), needed "
                "0.9500" } },
        { "only 2 at 150 %", 144, { { 2, { small, large } } }, true,
            { "Resizing needle logo with 0.75 (from 2 to 1.5)", "logo[0]@1.5 (resized) on monitor 0: no match",
                "logo[1]@1.5 (resized) on monitor 0: no match" } },
        { "a scale without images", 96, { { 1, {} } }, true, { "logo@1 on monitor 0: not searched, no images" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        screen->set_monitors({ monitor({ 0, 0, 400, 300 }, c.dpi) });
        context.reset();
        auto const before = messages().size();
        auto const found = search({ needle("logo", c.variants) }, { .scale_needle = c.scale_needle });
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_TRUE(found->empty());
        auto const all = messages();
        std::vector<std::string> const lines(all.begin() + static_cast<long>(before), all.end());
        for (auto const& start : c.expected) {
            EXPECT_TRUE(std::ranges::any_of(lines, [&](std::string const& line) { return line.starts_with(start); }))
                << start;
        }
    }

    // On 100 % and 150 % with a needle made at 100 %: one resize in the first pass, none in the second.
    screen->set_monitors({ monitor({ 0, 0, 400, 300 }), monitor({ 400, 0, 400, 300 }, 144) });
    context.reset();
    seams->passes_take(m_clock, 60ms);
    auto const before = logged_starting("Resizing needle").size();
    auto const checks = seams->uncovered().size();
    auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .timeout = 0.1 });
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(seams->uncovered().size() - checks, 2u);
    EXPECT_EQ(logged_starting("Resizing needle").size(), before + 1);
    EXPECT_EQ(logged_starting("logo[0]@1.5 (resized) on monitor 1: no match").size(), 2u);
}

TEST_F(SearchTest, AConfidenceOfOneFindsOnlyResizedImagesAndOneOutsideZeroToOneIsRefusedFirst)
{
    test::paste(*screen, logo, 30, 40);
    test::paste(*screen, scaled(logo, 1.5), 500, 50);
    auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .confidence = 1, .stop_count = 2 });
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(box_of(found->front()), (Box { 500, 50, 36, 24 }));
    EXPECT_TRUE(
        logged_starting("logo[0]@1 on monitor 0: no match, best 1.0000 at Box(x=30, y=40, width=24, height=16), "
                        "needed 1.0000")
            .size()
        == 1u);

    for (double const confidence : { 1.01, -0.1, std::nan(""), std::numeric_limits<double>::infinity() }) {
        SCOPED_TRACE(confidence);
        auto const refused = search({ needle("logo", { { 1, { logo } } }) }, { .confidence = confidence });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, api::HostErrorKind::TypeError);
        EXPECT_EQ(refused.error().text,
            fmt::format("The confidence must be between 0 and 1, not {}",
                std::isnan(confidence) ? "NaN" : display_number(confidence)));
    }
    EXPECT_EQ(seams->queued().size(), 2u) << "only the first search took screenshots";
}

TEST_F(SearchTest, SearchesThePartOfTheAreaOnEachMonitorOrTheDefaultArea)
{
    screen->set_monitors({ monitor({ 0, 0, 1920, 1080 }), monitor({ 1920, 0, 1920, 1080 }) });
    Image const mark = noise(20, 20, 3);
    test::paste(*screen, mark, 1925, 10);
    auto const found = search({ needle("mark", { { 1, { mark } } }) }, { .area = Box { 1900, 0, 100, 100 } });
    ASSERT_TRUE(found) << found.error().text;
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(box_of(found->front()), (Box { 1925, 10, 20, 20 }));
    EXPECT_EQ(seams->queued_areas(), (std::vector<std::string> { "1900,0 20x100", "1920,0 80x100" }));

    // The default area when none is given; an area beside every monitor takes no screenshot at all.
    context = make_context();
    context->set_default_area(Box { 1900, 0, 100, 100 }, false);
    ASSERT_TRUE(search({ needle("mark", { { 1, { mark } } }) }, {}));
    EXPECT_EQ(seams->queued_areas().size(), 4u);
    EXPECT_EQ(seams->queued_areas().back(), "1920,0 80x100");
    ASSERT_TRUE(search({ needle("mark", { { 1, { mark } } }) }, { .area = Box { 3840, 0, 100, 100 } }));
    EXPECT_EQ(seams->queued_areas().size(), 4u);
    EXPECT_TRUE(logged("No intersection between area and monitor 0, skipping"));
    EXPECT_TRUE(logged("No intersection between area and monitor 1, skipping"));
}

TEST_F(SearchTest, PassesGoOnUntilEnoughAreFoundOrTheTimeIsUp)
{
    // 250 ms a pass, time-out 1 s: the fifth pass ends after 1.25 s, the first one past the time-out.
    seams->passes_take(m_clock, 250ms);
    auto const nothing = search({ needle("logo", { { 1, { logo } } }) }, { .timeout = 1 });
    ASSERT_TRUE(nothing) << nothing.error().text;
    EXPECT_TRUE(nothing->empty());
    EXPECT_EQ(seams->uncovered().size(), 5u);
    EXPECT_EQ(seams->queued().size(), 10u) << "every monitor of every pass";

    test::paste(*screen, logo, 30, 40);
    context.reset();
    auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .timeout = 10 });
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->size(), 1u);
    EXPECT_EQ(seams->uncovered().size(), 6u) << "one pass found enough";

    // A stop count of 0 is met by any pass.
    context.reset();
    ASSERT_TRUE(search({ needle("logo", { { 1, { noise(5, 5, 9) } } }) }, { .timeout = 10, .stop_count = 0 }));
    EXPECT_EQ(seams->uncovered().size(), 7u);
}

TEST_F(SearchTest, PassesLastAtLeastAHundredMillisecondsAndWaitForTheDesktopToSettle)
{
    seams->passes_take(m_clock, 40ms);
    auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .timeout = 0.1 });
    ASSERT_TRUE(found) << found.error().text;
    auto const checks = seams->uncovered();
    ASSERT_EQ(checks.size(), 3u); // At 40, 80 and 120 ms of execution time.
    for (std::size_t index = 1; index < checks.size(); ++index)
        EXPECT_GE(checks[index] - checks[index - 1], 60ms) << "the rest of each 100 ms is slept";

    // A changed desktop: 100 ms before the screenshots.
    seams->on_uncover = [](RpaContext&) -> api::HostResult<bool> { return true; };
    context.reset();
    ASSERT_TRUE(search({ needle("logo", { { 1, { logo } } }) }, {}));
    auto const settled = seams->queued().back().capture->instant - seams->uncovered().back();
    EXPECT_GE(settled, 100ms);

    // The cover's error ends the search as it is.
    seams->on_uncover
        = [](RpaContext&) -> api::HostResult<bool> { return api::user_error("Venster 'x' blijft staan"); };
    auto const covered = search({ needle("logo", { { 1, { logo } } }) }, {});
    ASSERT_FALSE(covered);
    EXPECT_EQ(covered.error(), (api::HostError { api::HostErrorKind::UserError, "Venster 'x' blijft staan" }));
}

TEST_F(SearchTest, AStopEndsTheSearchAtItsNextWait)
{
    int checks = 0;
    seams->on_uncover = [&](RpaContext& stopped) -> api::HostResult<bool> {
        m_clock.advance(10ms);
        if (++checks == 2)
            stopped.stop(StopReason::User);
        return false;
    };
    auto const found = search({ needle("logo", { { 1, { logo } } }) }, { .timeout = 5 });
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(checks, 2) << "the pacing sleep after the second pass";
    // Once stopped, the next search ends before its first pass.
    EXPECT_EQ(search({ needle("logo", { { 1, { logo } } }) }, {}).error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(checks, 2);
}

TEST_F(SearchTest, SeveralNeedlesGiveOnePlaceEachWithoutOverlapsInTheAskedOrder)
{
    screen->set_monitors({ monitor({ 0, 0, 400, 300 }) });
    Image const a = noise(20, 20, 11);
    Image const b = noise(30, 12, 12);
    Image const c = noise(16, 24, 13);
    test::paste(*screen, a, 10, 200);
    test::paste(*screen, b, 200, 20);
    test::paste(*screen, c, 100, 100);
    std::vector<Needle> const needles { needle("a", { { 1, { a } } }), needle("b", { { 1, { b } } }),
        needle("c", { { 1, { c } } }), needle("a again", { { 1, { a } } }) };
    for (auto const& [order, expected] : std::vector<std::pair<SortBy, std::vector<Box>>> {
             { SortBy::YX, { { 200, 20, 30, 12 }, { 100, 100, 16, 24 }, { 10, 200, 20, 20 } } },
             { SortBy::XY, { { 10, 200, 20, 20 }, { 100, 100, 16, 24 }, { 200, 20, 30, 12 } } },
         }) {
        auto const found = search(needles, { .stop_count = 3, .sort = order });
        ASSERT_TRUE(found) << found.error().text;
        std::vector<Box> boxes;
        for (auto const& each : *found)
            boxes.push_back(box_of(each));
        EXPECT_EQ(boxes, expected);
    }
    EXPECT_EQ(logged_starting("Discarding overlapping result [").size(), 2u) << "the second a, once per search";
    EXPECT_EQ(
        logged_starting("Discarding overlapping result [").front().find("at Box(x=10, y=200, width=20, height=20)")
            != std::string::npos,
        true);
}

TEST_F(SearchTest, NeedlesThatCannotBeSearchedAreSkippedOrEndTheSearchBeforeAnyScreenshot)
{
    // Without variants: a warning, and the passes still look at every monitor.
    auto const unknown = search({ Needle { "logo", {} } }, {});
    ASSERT_TRUE(unknown) << unknown.error().text;
    EXPECT_TRUE(logged("No scale data for needle logo, skipping"));
    EXPECT_EQ(seams->queued().size(), 2u);

    Needle broken { "logo", { { 1, { std::string("not a PNG") } } } };
    auto const invalid = search({ needle("fine", { { 1, { logo } } }), broken }, {});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, api::HostErrorKind::InternalError);
    EXPECT_TRUE(invalid.error().text.starts_with("Needle image logo is invalid: ")) << invalid.error().text;
    EXPECT_EQ(seams->queued().size(), 2u);

    // A colour profile is named and ignored.
    auto const with_profile
        = test_png::encode(test_png::Png(logo.width, logo.height, 8, 2, logo.samples, {}, {}, true));
    ASSERT_TRUE(
        search({ Needle { "profiled", { { 1, { std::string(with_profile.begin(), with_profile.end()) } } } } }, {}));
    EXPECT_TRUE(logged("Needle profiled has a color profile, which is ignored: needles are sRGB"));

    // Made for 10 % and searched at 100 %: ten times larger than any monitor is tall, so not made at all.
    screen->set_monitors({ monitor({ 0, 0, 400, 300 }) });
    context.reset();
    ASSERT_TRUE(search({ needle("tiny", { { 0.1, { noise(40, 40, 5) } } }) }, {}));
    EXPECT_TRUE(logged("Resizing needle tiny with 10 (from 0.1 to 1)"));
    EXPECT_TRUE(logged("tiny[0]@1 (resized) on monitor 0: not searched, needle 400x400 is larger than the screenshot"));
    ASSERT_TRUE(search({ needle("wide", { { 1, { noise(401, 10, 5) } } }) }, {}));
    EXPECT_TRUE(logged("wide[0]@1 on monitor 0: not searched, needle 401x10 is larger than the screenshot"));
}

TEST_F(SearchTest, FailuresOfTheScreenEndTheSearchWithTheirText)
{
    ASSERT_TRUE(search({ needle("logo", { { 1, { logo } } }) }, {}));
    // The execution keeps its two monitors; the screen now has one across both, so the second has no scale.
    screen->set_monitors({ monitor({ 0, 0, 800, 300 }) });
    context->monitors().lock()->scale_factors.clear();
    auto const lost = search({ needle("logo", { { 1, { logo } } }) }, {});
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), (api::HostError { api::HostErrorKind::InternalError, "Monitor 1 no longer exists" }));

    screen->fail_captures("Failed to capture the screen: the X server refused the copy");
    auto const failed = search({ needle("logo", { { 1, { logo } } }) }, {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
        (api::HostError { api::HostErrorKind::InternalError,
            "Schermafbeelding maken is mislukt: Failed to capture the screen: the X server refused the copy" }));
    EXPECT_EQ(
        logged_starting("Screenshot ").back().find(" failed: Schermafbeelding maken is mislukt: ") != std::string::npos,
        true);
}

namespace golden {

struct Case {
    char const* what;
    SearchOptions options;
};

// The search's log lines without what changes from run to run: screenshot ids and times taken.
std::string steady(std::string line)
{
    static std::regex const id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static std::regex const time(" in [0-9]+ ms$");
    return std::regex_replace(std::regex_replace(line, id, "<id>"), time, " in <t> ms");
}

// The table beside this file: per case its name, what it found as [x, y, width, height, confidence], and what
// it logged, ids and times left out.
Json table()
{
    std::ifstream file(LARKSPIRE_GOLDEN_SEARCH);
    std::stringstream text;
    text << file.rdbuf();
    auto parsed = json::parse(text.str());
    return parsed ? *parsed : Json();
}

} // namespace golden

// What the searches of each case found and logged when the table was written, on two monitors at 100 % and
// 150 % with needles of one scale, of two scales and of two images of one size, in colour and gray.
TEST_F(SearchTest, FindsThePlacesAndLogsTheLinesOfTheGoldenTable)
{
    screen->set_monitors({ monitor({ 0, 0, 320, 200 }), monitor({ 320, 0, 320, 200 }, 144) });
    Image const background = test_images::smooth({ 640, 200 }, 41, 11);
    test::paste(*screen, background, 0, 0);
    Image const button = test_images::cut(background, { 100, 60 }, { 40, 30 });
    Image const icon_a = test_images::cut(background, { 200, 150 }, { 16, 16 });
    Image const icon_b = test_images::cut(background, { 12, 170 }, { 16, 16 });
    Image const wide = test_images::cut(background, { 250, 20 }, { 60, 20 });
    test::paste(*screen, scaled(button, 1.5), 400, 20);
    test::paste(*screen, scaled(wide, 1.5), 500, 120);
    test::paste(*screen, noise(16, 16, 42), 350, 150);
    std::vector<Needle> const needles { needle("button", { { 1, { button } } }),
        needle("icons", { { 1, { icon_a, icon_b } } }),
        needle("wide", { { 1, { wide } }, { 1.5, { scaled(wide, 1.5) } } }) };

    std::vector<golden::Case> const cases {
        { "colour", { .confidence = 0.97, .stop_count = 100 } },
        { "gray by columns", { .confidence = 0.93, .stop_count = 100, .grayscale = true, .sort = SortBy::XY } },
        { "not resized, by confidence",
            { .confidence = 0.9, .stop_count = 100, .scale_needle = false, .sort = SortBy::Confidence } },
        { "exact scales only, gray",
            { .confidence = 0.9, .stop_count = 100, .grayscale = true, .exact_scale_only = true } },
    };
    Json const expected = golden::table();
    ASSERT_TRUE(expected.is_array()) << "no table in " << LARKSPIRE_GOLDEN_SEARCH;
    Json computed = Json::array();
    for (std::size_t at = 0; at < cases.size(); ++at) {
        auto const& c = cases[at];
        SCOPED_TRACE(c.what);
        context.reset();
        auto const before = messages().size();
        auto const found = search(needles, c.options);
        ASSERT_TRUE(found) << found.error().text;
        auto const all = messages();
        std::vector<std::string> lines;
        for (auto at = all.begin() + static_cast<long>(before); at != all.end(); ++at)
            lines.push_back(golden::steady(*at));

        Json boxes = Json::array();
        for (auto const& each : *found)
            boxes.push_back(Json::array({ each.x, each.y, each.width, each.height, each.confidence }));
        computed.push_back(Json { { "what", c.what }, { "found", boxes }, { "lines", lines } });

        if (at >= expected.size())
            continue;
        auto const& want = expected[at];
        EXPECT_EQ(want["what"], c.what);
        EXPECT_EQ(found->size(), want["found"].size());
        for (std::size_t index = 0; index < std::min(want["found"].size(), found->size()); ++index) {
            auto const& row = want["found"][index];
            EXPECT_EQ(box_of((*found)[index]),
                (Box { row[0].get<std::int32_t>(), row[1].get<std::int32_t>(), row[2].get<std::int32_t>(),
                    row[3].get<std::int32_t>() }))
                << index;
            EXPECT_NEAR((*found)[index].confidence, row[4].get<double>(), 1e-9) << index;
        }
        EXPECT_EQ(lines, want["lines"].get<std::vector<std::string>>());
    }
    EXPECT_EQ(expected.size(), cases.size());
    if (HasFailure())
        ADD_FAILURE() << "the table as computed now:\n" << computed.dump(2);
}

} // namespace
} // namespace larkspire::rpa::image_locate
