// The image search on a fake screen: monitors at chosen DPIs with needles pasted at known places, a manual
// execution clock that the window cover's check moves on, and the screenshots queued for upload.
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "rpa/image/image_locate_search.h"
#include "rpa/image/lanczos_resize.h"
#include "rpa/image_locate_fakes.h"
#include "support/fake_screen.h"
#include "support/test_images.h"

namespace larkspire::rpa::image_locate {
namespace {

using namespace std::chrono_literals;
using matching::Image;
using platform::MonitorInfo;
using ResultBox = BoxWithCenterConfidenceAndText;

MonitorInfo monitor(platform::ScreenRect bounds, std::uint32_t dpi = 96)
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

struct Found {
    std::int32_t x, y, width, height;
    double confidence;
};

struct Case {
    char const* what;
    SearchOptions options;
};

struct Outcome {
    std::vector<Found> found;
    std::vector<char const*> lines; // What the search logged, ids and times left out.
};

// The search's log lines without what changes from run to run: screenshot ids and times taken.
std::string steady(std::string line)
{
    static std::regex const id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    static std::regex const time(" in [0-9]+ ms$");
    return std::regex_replace(std::regex_replace(line, id, "<id>"), time, " in <t> ms");
}

std::string escaped(std::string const& text)
{
    std::string out;
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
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
    std::vector<golden::Outcome> const expected {
        // colour
        { {
              { 250, 20, 60, 20, 1 },
              { 400, 20, 60, 45, 1 },
              { 100, 60, 40, 30, 1 },
              { 500, 120, 90, 30, 1 },
              { 200, 150, 16, 16, 1 },
              { 12, 170, 16, 16, 1 },
          },
            {
                "Monitors = [{'left': 0, 'top': 0, 'width': 640, 'height': 200}, {'left': 0, 'top': 0, 'width': 320, "
                "'height': 200}, {'left': 320, 'top': 0, 'width': 320, 'height': 200}]",
                "Screenshot <id> of area {'left': 0, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 0: 1",
                "button[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=100, y=60, width=40, height=30, "
                "center_x=120, center_y=75, confidence=1.0, text=None)], next best 0.5210 at Box(x=222, y=16, "
                "width=40, height=30), needed 0.9700, in <t> ms",
                "icons[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=200, y=150, width=16, height=16, "
                "center_x=208, center_y=158, confidence=1.0, text=None)], next best 0.7325 at Box(x=54, y=94, "
                "width=16, height=16), needed 0.9700, in <t> ms",
                "icons[1]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=12, y=170, width=16, height=16, "
                "center_x=20, center_y=178, confidence=1.0, text=None)], next best 0.8361 at Box(x=165, y=0, width=16, "
                "height=16), needed 0.9700, in <t> ms",
                "wide[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=250, y=20, width=60, height=20, "
                "center_x=280, center_y=30, confidence=1.0, text=None)], next best 0.4736 at Box(x=161, y=142, "
                "width=60, height=20), needed 0.9700, in <t> ms",
                "Screenshot <id> of area {'left': 320, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 1: 1.5",
                "Resizing needle button with 1.5 (from 1 to 1.5)",
                "button[0]@1.5 (resized) on monitor 1: [BoxWithCenterConfidenceAndText(x=400, y=20, width=60, "
                "height=45, center_x=430, center_y=42, confidence=1.0, text=None)], next best 0.4284 at Box(x=450, "
                "y=118, width=60, height=45), needed 0.8200, in <t> ms",
                "Resizing needle icons with 1.5 (from 1 to 1.5)",
                "icons[0]@1.5 (resized) on monitor 1: no match, best 0.7648 at Box(x=375, y=73, width=24, height=24), "
                "needed 0.8200, in <t> ms",
                "icons[1]@1.5 (resized) on monitor 1: no match, best 0.7024 at Box(x=604, y=7, width=24, height=24), "
                "needed 0.8200, in <t> ms",
                "wide[0]@1.5 on monitor 1: [BoxWithCenterConfidenceAndText(x=500, y=120, width=90, height=30, "
                "center_x=545, center_y=135, confidence=1.0, text=None)], next best 0.4074 at Box(x=328, y=95, "
                "width=90, height=30), needed 0.9700, in <t> ms",
            } },
        // gray by columns
        { {
              { 1, 114, 16, 16, 0.93025749921798706 },
              { 12, 170, 16, 16, 1 },
              { 33, 82, 16, 16, 0.93807446956634521 },
              { 89, 37, 16, 16, 0.95706981420516968 },
              { 100, 60, 40, 30, 1 },
              { 111, 136, 16, 16, 0.94081962108612061 },
              { 155, 18, 16, 16, 0.93079644441604614 },
              { 147, 82, 16, 16, 0.94375181198120117 },
              { 156, 135, 16, 16, 0.95222568511962891 },
              { 178, 16, 16, 16, 0.98011177778244019 },
              { 200, 150, 16, 16, 1 },
              { 209, 59, 16, 16, 0.93415617942810059 },
              { 231, 81, 16, 16, 0.94930702447891235 },
              { 250, 20, 60, 20, 1 },
              { 298, 80, 16, 16, 0.95203828811645508 },
              { 275, 93, 16, 16, 0.97928065061569214 },
              { 276, 175, 16, 16, 0.93772625923156738 },
              { 325, 38, 24, 24, 0.820384681224823 },
              { 322, 137, 24, 24, 0.78365433216094971 },
              { 320, 165, 24, 24, 0.84940272569656372 },
              { 343, 11, 24, 24, 0.870139479637146 },
              { 351, 73, 24, 24, 0.86244851350784302 },
              { 348, 176, 24, 24, 0.93638169765472412 },
              { 395, 82, 24, 24, 0.91906905174255371 },
              { 393, 166, 24, 24, 0.87567460536956787 },
              { 400, 20, 60, 45, 0.99980765581130981 },
              { 435, 69, 24, 24, 0.86476898193359375 },
              { 446, 112, 24, 24, 0.93267107009887695 },
              { 421, 144, 24, 24, 0.84770596027374268 },
              { 461, 0, 24, 24, 0.91303747892379761 },
              { 471, 59, 24, 24, 0.90127778053283691 },
              { 464, 148, 24, 24, 0.84060347080230713 },
              { 479, 26, 24, 24, 0.92559152841567993 },
              { 514, 16, 24, 24, 0.90389370918273926 },
              { 505, 60, 24, 24, 0.84811973571777344 },
              { 503, 150, 24, 24, 0.79805320501327515 },
              { 546, 2, 24, 24, 0.82252871990203857 },
              { 545, 37, 24, 24, 0.79590356349945068 },
              { 568, 67, 24, 24, 0.8930438756942749 },
              { 556, 96, 24, 24, 0.82471334934234619 },
              { 500, 120, 90, 30, 1 },
              { 545, 156, 24, 24, 0.8056265115737915 },
              { 589, 42, 24, 24, 0.87139701843261719 },
              { 581, 164, 24, 24, 0.91127616167068481 },
              { 603, 8, 24, 24, 0.93169981241226196 },
              { 613, 55, 24, 24, 0.87432140111923218 },
              { 612, 81, 24, 24, 0.88918715715408325 },
              { 613, 111, 24, 24, 0.85305613279342651 },
          },
            {
                "Monitors = [{'left': 0, 'top': 0, 'width': 640, 'height': 200}, {'left': 0, 'top': 0, 'width': 320, "
                "'height': 200}, {'left': 320, 'top': 0, 'width': 320, 'height': 200}]",
                "Screenshot <id> of area {'left': 0, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 0: 1",
                "button[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=100, y=60, width=40, height=30, "
                "center_x=120, center_y=75, confidence=1.0, text=None)], next best 0.7559 at Box(x=157, y=85, "
                "width=40, height=30), needed 0.9300, in <t> ms",
                "icons[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=200, y=150, width=16, height=16, "
                "center_x=208, center_y=158, confidence=1.0, text=None), BoxWithCenterConfidenceAndText(x=287, y=93, "
                "width=16, height=16, center_x=295, center_y=101, confidence=0.9707821607589722, text=None), "
                "BoxWithCenterConfidenceAndText(x=147, y=82, width=16, height=16, center_x=155, center_y=90, "
                "confidence=0.9437518119812012, text=None), BoxWithCenterConfidenceAndText(x=265, y=29, width=16, "
                "height=16, center_x=273, center_y=37, confidence=0.9373062252998352, text=None), "
                "BoxWithCenterConfidenceAndText(x=155, y=18, width=16, height=16, center_x=163, center_y=26, "
                "confidence=0.9307964444160461, text=None), BoxWithCenterConfidenceAndText(x=1, y=114, width=16, "
                "height=16, center_x=9, center_y=122, confidence=0.9302574992179871, text=None)], next best 0.9227 at "
                "Box(x=25, y=8, width=16, height=16), needed 0.9300, in <t> ms",
                "icons[1]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=12, y=170, width=16, height=16, "
                "center_x=20, center_y=178, confidence=1.0, text=None), BoxWithCenterConfidenceAndText(x=178, y=16, "
                "width=16, height=16, center_x=186, center_y=24, confidence=0.9801117777824402, text=None), "
                "BoxWithCenterConfidenceAndText(x=275, y=93, width=16, height=16, center_x=283, center_y=101, "
                "confidence=0.9792806506156921, text=None), BoxWithCenterConfidenceAndText(x=89, y=37, width=16, "
                "height=16, center_x=97, center_y=45, confidence=0.9570698142051697, text=None), "
                "BoxWithCenterConfidenceAndText(x=156, y=135, width=16, height=16, center_x=164, center_y=143, "
                "confidence=0.9522256851196289, text=None), BoxWithCenterConfidenceAndText(x=298, y=80, width=16, "
                "height=16, center_x=306, center_y=88, confidence=0.9520382881164551, text=None), "
                "BoxWithCenterConfidenceAndText(x=231, y=81, width=16, height=16, center_x=239, center_y=89, "
                "confidence=0.9493070244789124, text=None), BoxWithCenterConfidenceAndText(x=133, y=81, width=16, "
                "height=16, center_x=141, center_y=89, confidence=0.9458069205284119, text=None), "
                "BoxWithCenterConfidenceAndText(x=111, y=136, width=16, height=16, center_x=119, center_y=144, "
                "confidence=0.9408196210861206, text=None), BoxWithCenterConfidenceAndText(x=33, y=82, width=16, "
                "height=16, center_x=41, center_y=90, confidence=0.9380744695663452, text=None), "
                "BoxWithCenterConfidenceAndText(x=276, y=175, width=16, height=16, center_x=284, center_y=183, "
                "confidence=0.9377262592315674, text=None), BoxWithCenterConfidenceAndText(x=209, y=59, width=16, "
                "height=16, center_x=217, center_y=67, confidence=0.9341561794281006, text=None)], next best 0.9261 at "
                "Box(x=233, y=117, width=16, height=16), needed 0.9300, in <t> ms",
                "wide[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=250, y=20, width=60, height=20, "
                "center_x=280, center_y=30, confidence=1.0, text=None)], next best 0.7132 at Box(x=113, y=8, width=60, "
                "height=20), needed 0.9300, in <t> ms",
                "Screenshot <id> of area {'left': 320, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 1: 1.5",
                "Resizing needle button with 1.5 (from 1 to 1.5)",
                "button[0]@1.5 (resized) on monitor 1: [BoxWithCenterConfidenceAndText(x=400, y=20, width=60, "
                "height=45, center_x=430, center_y=42, confidence=0.9998076558113098, text=None)], next best 0.6714 at "
                "Box(x=578, y=79, width=60, height=45), needed 0.7800, in <t> ms",
                "Resizing needle icons with 1.5 (from 1 to 1.5)",
                "icons[0]@1.5 (resized) on monitor 1: [BoxWithCenterConfidenceAndText(x=348, y=176, width=24, "
                "height=24, center_x=360, center_y=188, confidence=0.9363816976547241, text=None), "
                "BoxWithCenterConfidenceAndText(x=446, y=112, width=24, height=24, center_x=458, center_y=124, "
                "confidence=0.932671070098877, text=None), BoxWithCenterConfidenceAndText(x=479, y=26, width=24, "
                "height=24, center_x=491, center_y=38, confidence=0.9255915284156799, text=None), "
                "BoxWithCenterConfidenceAndText(x=581, y=164, width=24, height=24, center_x=593, center_y=176, "
                "confidence=0.9112761616706848, text=None), BoxWithCenterConfidenceAndText(x=514, y=16, width=24, "
                "height=24, center_x=526, center_y=28, confidence=0.9038937091827393, text=None), "
                "BoxWithCenterConfidenceAndText(x=568, y=67, width=24, height=24, center_x=580, center_y=79, "
                "confidence=0.8930438756942749, text=None), BoxWithCenterConfidenceAndText(x=435, y=69, width=24, "
                "height=24, center_x=447, center_y=81, confidence=0.8647689819335938, text=None), "
                "BoxWithCenterConfidenceAndText(x=418, y=4, width=24, height=24, center_x=430, center_y=16, "
                "confidence=0.8605681657791138, text=None), BoxWithCenterConfidenceAndText(x=518, y=132, width=24, "
                "height=24, center_x=530, center_y=144, confidence=0.8572017550468445, text=None), "
                "BoxWithCenterConfidenceAndText(x=591, y=79, width=24, height=24, center_x=603, center_y=91, "
                "confidence=0.8569636940956116, text=None), BoxWithCenterConfidenceAndText(x=613, y=111, width=24, "
                "height=24, center_x=625, center_y=123, confidence=0.8530561327934265, text=None), "
                "BoxWithCenterConfidenceAndText(x=372, y=72, width=24, height=24, center_x=384, center_y=84, "
                "confidence=0.8504188656806946, text=None), BoxWithCenterConfidenceAndText(x=505, y=60, width=24, "
                "height=24, center_x=517, center_y=72, confidence=0.8481197357177734, text=None), "
                "BoxWithCenterConfidenceAndText(x=546, y=2, width=24, height=24, center_x=558, center_y=14, "
                "confidence=0.8225287199020386, text=None), BoxWithCenterConfidenceAndText(x=414, y=82, width=24, "
                "height=24, center_x=426, center_y=94, confidence=0.8173914551734924, text=None), "
                "BoxWithCenterConfidenceAndText(x=539, y=91, width=24, height=24, center_x=551, center_y=103, "
                "confidence=0.8128392100334167, text=None), BoxWithCenterConfidenceAndText(x=480, y=0, width=24, "
                "height=24, center_x=492, center_y=12, confidence=0.8102430105209351, text=None), "
                "BoxWithCenterConfidenceAndText(x=366, y=2, width=24, height=24, center_x=378, center_y=14, "
                "confidence=0.8080313205718994, text=None), BoxWithCenterConfidenceAndText(x=393, y=48, width=24, "
                "height=24, center_x=405, center_y=60, confidence=0.8002651333808899, text=None), "
                "BoxWithCenterConfidenceAndText(x=503, y=150, width=24, height=24, center_x=515, center_y=162, "
                "confidence=0.7980532050132751, text=None), BoxWithCenterConfidenceAndText(x=322, y=137, width=24, "
                "height=24, center_x=334, center_y=149, confidence=0.7836543321609497, text=None)], next best 0.7741 "
                "at Box(x=616, y=6, width=24, height=24), needed 0.7800, in <t> ms",
                "icons[1]@1.5 (resized) on monitor 1: [BoxWithCenterConfidenceAndText(x=366, y=156, width=24, "
                "height=24, center_x=378, center_y=168, confidence=0.9324544072151184, text=None), "
                "BoxWithCenterConfidenceAndText(x=603, y=8, width=24, height=24, center_x=615, center_y=20, "
                "confidence=0.931699812412262, text=None), BoxWithCenterConfidenceAndText(x=395, y=82, width=24, "
                "height=24, center_x=407, center_y=94, confidence=0.9190690517425537, text=None), "
                "BoxWithCenterConfidenceAndText(x=461, y=0, width=24, height=24, center_x=473, center_y=12, "
                "confidence=0.9130374789237976, text=None), BoxWithCenterConfidenceAndText(x=469, y=99, width=24, "
                "height=24, center_x=481, center_y=111, confidence=0.9032155275344849, text=None), "
                "BoxWithCenterConfidenceAndText(x=471, y=59, width=24, height=24, center_x=483, center_y=71, "
                "confidence=0.9012777805328369, text=None), BoxWithCenterConfidenceAndText(x=612, y=81, width=24, "
                "height=24, center_x=624, center_y=93, confidence=0.8891871571540833, text=None), "
                "BoxWithCenterConfidenceAndText(x=501, y=14, width=24, height=24, center_x=513, center_y=26, "
                "confidence=0.8887348771095276, text=None), BoxWithCenterConfidenceAndText(x=493, y=34, width=24, "
                "height=24, center_x=505, center_y=46, confidence=0.8857109546661377, text=None), "
                "BoxWithCenterConfidenceAndText(x=393, y=166, width=24, height=24, center_x=405, center_y=178, "
                "confidence=0.8756746053695679, text=None), BoxWithCenterConfidenceAndText(x=613, y=55, width=24, "
                "height=24, center_x=625, center_y=67, confidence=0.8743214011192322, text=None), "
                "BoxWithCenterConfidenceAndText(x=589, y=42, width=24, height=24, center_x=601, center_y=54, "
                "confidence=0.8713970184326172, text=None), BoxWithCenterConfidenceAndText(x=343, y=11, width=24, "
                "height=24, center_x=355, center_y=23, confidence=0.870139479637146, text=None), "
                "BoxWithCenterConfidenceAndText(x=351, y=73, width=24, height=24, center_x=363, center_y=85, "
                "confidence=0.862448513507843, text=None), BoxWithCenterConfidenceAndText(x=565, y=164, width=24, "
                "height=24, center_x=577, center_y=176, confidence=0.8571889400482178, text=None), "
                "BoxWithCenterConfidenceAndText(x=320, y=165, width=24, height=24, center_x=332, center_y=177, "
                "confidence=0.8494027256965637, text=None), BoxWithCenterConfidenceAndText(x=421, y=144, width=24, "
                "height=24, center_x=433, center_y=156, confidence=0.8477059602737427, text=None), "
                "BoxWithCenterConfidenceAndText(x=464, y=148, width=24, height=24, center_x=476, center_y=160, "
                "confidence=0.8406034708023071, text=None), BoxWithCenterConfidenceAndText(x=526, y=26, width=24, "
                "height=24, center_x=538, center_y=38, confidence=0.8288601636886597, text=None), "
                "BoxWithCenterConfidenceAndText(x=556, y=96, width=24, height=24, center_x=568, center_y=108, "
                "confidence=0.8247133493423462, text=None), BoxWithCenterConfidenceAndText(x=325, y=38, width=24, "
                "height=24, center_x=337, center_y=50, confidence=0.820384681224823, text=None), "
                "BoxWithCenterConfidenceAndText(x=434, y=20, width=24, height=24, center_x=446, center_y=32, "
                "confidence=0.8150566816329956, text=None), BoxWithCenterConfidenceAndText(x=404, y=3, width=24, "
                "height=24, center_x=416, center_y=15, confidence=0.8128686547279358, text=None), "
                "BoxWithCenterConfidenceAndText(x=603, y=155, width=24, height=24, center_x=615, center_y=167, "
                "confidence=0.8072424530982971, text=None), BoxWithCenterConfidenceAndText(x=545, y=156, width=24, "
                "height=24, center_x=557, center_y=168, confidence=0.8056265115737915, text=None), "
                "BoxWithCenterConfidenceAndText(x=616, y=26, width=24, height=24, center_x=628, center_y=38, "
                "confidence=0.8002914786338806, text=None), BoxWithCenterConfidenceAndText(x=545, y=37, width=24, "
                "height=24, center_x=557, center_y=49, confidence=0.7959035634994507, text=None), "
                "BoxWithCenterConfidenceAndText(x=596, y=110, width=24, height=24, center_x=608, center_y=122, "
                "confidence=0.7806462049484253, text=None)], next best 0.7759 at Box(x=370, y=120, width=24, "
                "height=24), needed 0.7800, in <t> ms",
                "wide[0]@1.5 on monitor 1: [BoxWithCenterConfidenceAndText(x=500, y=120, width=90, height=30, "
                "center_x=545, center_y=135, confidence=1.0, text=None)], next best 0.5754 at Box(x=403, y=170, "
                "width=90, height=30), needed 0.9300, in <t> ms",
                "Discarding overlapping result [8] at Box(x=287, y=93, width=16, height=16) with confidence 0.971",
                "Discarding overlapping result [13] at Box(x=133, y=81, width=16, height=16) with confidence 0.946",
                "Discarding overlapping result [18] at Box(x=265, y=29, width=16, height=16) with confidence 0.937",
                "Discarding overlapping result [22] at Box(x=366, y=156, width=24, height=24) with confidence 0.932",
                "Discarding overlapping result [31] at Box(x=469, y=99, width=24, height=24) with confidence 0.903",
                "Discarding overlapping result [35] at Box(x=501, y=14, width=24, height=24) with confidence 0.889",
                "Discarding overlapping result [36] at Box(x=493, y=34, width=24, height=24) with confidence 0.886",
                "Discarding overlapping result [43] at Box(x=418, y=4, width=24, height=24) with confidence 0.861",
                "Discarding overlapping result [44] at Box(x=518, y=132, width=24, height=24) with confidence 0.857",
                "Discarding overlapping result [45] at Box(x=565, y=164, width=24, height=24) with confidence 0.857",
                "Discarding overlapping result [46] at Box(x=591, y=79, width=24, height=24) with confidence 0.857",
                "Discarding overlapping result [48] at Box(x=372, y=72, width=24, height=24) with confidence 0.850",
                "Discarding overlapping result [53] at Box(x=526, y=26, width=24, height=24) with confidence 0.829",
                "Discarding overlapping result [57] at Box(x=414, y=82, width=24, height=24) with confidence 0.817",
                "Discarding overlapping result [58] at Box(x=434, y=20, width=24, height=24) with confidence 0.815",
                "Discarding overlapping result [59] at Box(x=404, y=3, width=24, height=24) with confidence 0.813",
                "Discarding overlapping result [60] at Box(x=539, y=91, width=24, height=24) with confidence 0.813",
                "Discarding overlapping result [61] at Box(x=480, y=0, width=24, height=24) with confidence 0.810",
                "Discarding overlapping result [62] at Box(x=366, y=2, width=24, height=24) with confidence 0.808",
                "Discarding overlapping result [63] at Box(x=603, y=155, width=24, height=24) with confidence 0.807",
                "Discarding overlapping result [65] at Box(x=616, y=26, width=24, height=24) with confidence 0.800",
                "Discarding overlapping result [66] at Box(x=393, y=48, width=24, height=24) with confidence 0.800",
                "Discarding overlapping result [70] at Box(x=596, y=110, width=24, height=24) with confidence 0.781",
            } },
        // not resized, by confidence
        { {
              { 100, 60, 40, 30, 1 },
              { 200, 150, 16, 16, 1 },
              { 12, 170, 16, 16, 1 },
              { 250, 20, 60, 20, 1 },
              { 500, 120, 90, 30, 1 },
          },
            {
                "Monitors = [{'left': 0, 'top': 0, 'width': 640, 'height': 200}, {'left': 0, 'top': 0, 'width': 320, "
                "'height': 200}, {'left': 320, 'top': 0, 'width': 320, 'height': 200}]",
                "Screenshot <id> of area {'left': 0, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 0: 1",
                "button[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=100, y=60, width=40, height=30, "
                "center_x=120, center_y=75, confidence=1.0, text=None)], next best 0.5210 at Box(x=222, y=16, "
                "width=40, height=30), needed 0.9000, in <t> ms",
                "icons[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=200, y=150, width=16, height=16, "
                "center_x=208, center_y=158, confidence=1.0, text=None)], next best 0.7325 at Box(x=54, y=94, "
                "width=16, height=16), needed 0.9000, in <t> ms",
                "icons[1]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=12, y=170, width=16, height=16, "
                "center_x=20, center_y=178, confidence=1.0, text=None)], next best 0.8361 at Box(x=165, y=0, width=16, "
                "height=16), needed 0.9000, in <t> ms",
                "wide[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=250, y=20, width=60, height=20, "
                "center_x=280, center_y=30, confidence=1.0, text=None)], next best 0.4736 at Box(x=161, y=142, "
                "width=60, height=20), needed 0.9000, in <t> ms",
                "Screenshot <id> of area {'left': 320, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 1: 1.5",
                "button[0]@1.5 on monitor 1: no match, best 0.7238 at Box(x=408, y=28, width=40, height=30), needed "
                "0.9000, in <t> ms",
                "icons[0]@1.5 on monitor 1: no match, best 0.8119 at Box(x=380, y=80, width=16, height=16), needed "
                "0.9000, in <t> ms",
                "icons[1]@1.5 on monitor 1: no match, best 0.8089 at Box(x=583, y=82, width=16, height=16), needed "
                "0.9000, in <t> ms",
                "wide[0]@1.5 on monitor 1: [BoxWithCenterConfidenceAndText(x=500, y=120, width=90, height=30, "
                "center_x=545, center_y=135, confidence=1.0, text=None)], next best 0.4074 at Box(x=328, y=95, "
                "width=90, height=30), needed 0.9000, in <t> ms",
            } },
        // exact scales only, gray
        { {
              { 25, 8, 16, 16, 0.92273753881454468 },
              { 231, 2, 16, 16, 0.90258961915969849 },
              { 155, 18, 16, 16, 0.93079644441604614 },
              { 178, 16, 16, 16, 0.98011177778244019 },
              { 250, 20, 60, 20, 1 },
              { 34, 27, 16, 16, 0.91959929466247559 },
              { 89, 37, 16, 16, 0.95706981420516968 },
              { 133, 41, 16, 16, 0.91098129749298096 },
              { 0, 50, 16, 16, 0.91763806343078613 },
              { 100, 60, 40, 30, 1 },
              { 209, 59, 16, 16, 0.93415617942810059 },
              { 33, 82, 16, 16, 0.93807446956634521 },
              { 147, 82, 16, 16, 0.94375181198120117 },
              { 177, 83, 16, 16, 0.92514568567276001 },
              { 231, 81, 16, 16, 0.94930702447891235 },
              { 298, 80, 16, 16, 0.95203828811645508 },
              { 14, 94, 16, 16, 0.90990161895751953 },
              { 55, 94, 16, 16, 0.90805596113204956 },
              { 275, 93, 16, 16, 0.97928065061569214 },
              { 1, 114, 16, 16, 0.93025749921798706 },
              { 32, 114, 16, 16, 0.90307307243347168 },
              { 233, 117, 16, 16, 0.92609983682632446 },
              { 111, 136, 16, 16, 0.94081962108612061 },
              { 156, 135, 16, 16, 0.95222568511962891 },
              { 500, 120, 90, 30, 1 },
              { 200, 150, 16, 16, 1 },
              { 97, 161, 16, 16, 0.90414899587631226 },
              { 12, 170, 16, 16, 1 },
              { 67, 171, 16, 16, 0.92260020971298218 },
              { 276, 175, 16, 16, 0.93772625923156738 },
              { 198, 184, 16, 16, 0.90175598859786987 },
          },
            {
                "Monitors = [{'left': 0, 'top': 0, 'width': 640, 'height': 200}, {'left': 0, 'top': 0, 'width': 320, "
                "'height': 200}, {'left': 320, 'top': 0, 'width': 320, 'height': 200}]",
                "Screenshot <id> of area {'left': 0, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 0: 1",
                "button[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=100, y=60, width=40, height=30, "
                "center_x=120, center_y=75, confidence=1.0, text=None)], next best 0.7559 at Box(x=157, y=85, "
                "width=40, height=30), needed 0.9000, in <t> ms",
                "icons[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=200, y=150, width=16, height=16, "
                "center_x=208, center_y=158, confidence=1.0, text=None), BoxWithCenterConfidenceAndText(x=287, y=93, "
                "width=16, height=16, center_x=295, center_y=101, confidence=0.9707821607589722, text=None), "
                "BoxWithCenterConfidenceAndText(x=147, y=82, width=16, height=16, center_x=155, center_y=90, "
                "confidence=0.9437518119812012, text=None), BoxWithCenterConfidenceAndText(x=265, y=29, width=16, "
                "height=16, center_x=273, center_y=37, confidence=0.9373062252998352, text=None), "
                "BoxWithCenterConfidenceAndText(x=155, y=18, width=16, height=16, center_x=163, center_y=26, "
                "confidence=0.9307964444160461, text=None), BoxWithCenterConfidenceAndText(x=1, y=114, width=16, "
                "height=16, center_x=9, center_y=122, confidence=0.9302574992179871, text=None), "
                "BoxWithCenterConfidenceAndText(x=25, y=8, width=16, height=16, center_x=33, center_y=16, "
                "confidence=0.9227375388145447, text=None), BoxWithCenterConfidenceAndText(x=0, y=50, width=16, "
                "height=16, center_x=8, center_y=58, confidence=0.9176380634307861, text=None), "
                "BoxWithCenterConfidenceAndText(x=120, y=84, width=16, height=16, center_x=128, center_y=92, "
                "confidence=0.9119142293930054, text=None), BoxWithCenterConfidenceAndText(x=133, y=41, width=16, "
                "height=16, center_x=141, center_y=49, confidence=0.910981297492981, text=None), "
                "BoxWithCenterConfidenceAndText(x=146, y=150, width=16, height=16, center_x=154, center_y=158, "
                "confidence=0.9108781218528748, text=None), BoxWithCenterConfidenceAndText(x=219, y=104, width=16, "
                "height=16, center_x=227, center_y=112, confidence=0.9102272391319275, text=None), "
                "BoxWithCenterConfidenceAndText(x=14, y=94, width=16, height=16, center_x=22, center_y=102, "
                "confidence=0.9099016189575195, text=None), BoxWithCenterConfidenceAndText(x=78, y=171, width=16, "
                "height=16, center_x=86, center_y=179, confidence=0.9080638289451599, text=None), "
                "BoxWithCenterConfidenceAndText(x=55, y=94, width=16, height=16, center_x=63, center_y=102, "
                "confidence=0.9080559611320496, text=None), BoxWithCenterConfidenceAndText(x=23, y=17, width=16, "
                "height=16, center_x=31, center_y=25, confidence=0.9058324694633484, text=None), "
                "BoxWithCenterConfidenceAndText(x=97, y=161, width=16, height=16, center_x=105, center_y=169, "
                "confidence=0.9041489958763123, text=None), BoxWithCenterConfidenceAndText(x=32, y=114, width=16, "
                "height=16, center_x=40, center_y=122, confidence=0.9030730724334717, text=None), "
                "BoxWithCenterConfidenceAndText(x=231, y=2, width=16, height=16, center_x=239, center_y=10, "
                "confidence=0.9025896191596985, text=None)], next best 0.8971 at Box(x=54, y=159, width=16, "
                "height=16), needed 0.9000, in <t> ms",
                "icons[1]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=12, y=170, width=16, height=16, "
                "center_x=20, center_y=178, confidence=1.0, text=None), BoxWithCenterConfidenceAndText(x=178, y=16, "
                "width=16, height=16, center_x=186, center_y=24, confidence=0.9801117777824402, text=None), "
                "BoxWithCenterConfidenceAndText(x=275, y=93, width=16, height=16, center_x=283, center_y=101, "
                "confidence=0.9792806506156921, text=None), BoxWithCenterConfidenceAndText(x=89, y=37, width=16, "
                "height=16, center_x=97, center_y=45, confidence=0.9570698142051697, text=None), "
                "BoxWithCenterConfidenceAndText(x=156, y=135, width=16, height=16, center_x=164, center_y=143, "
                "confidence=0.9522256851196289, text=None), BoxWithCenterConfidenceAndText(x=298, y=80, width=16, "
                "height=16, center_x=306, center_y=88, confidence=0.9520382881164551, text=None), "
                "BoxWithCenterConfidenceAndText(x=231, y=81, width=16, height=16, center_x=239, center_y=89, "
                "confidence=0.9493070244789124, text=None), BoxWithCenterConfidenceAndText(x=133, y=81, width=16, "
                "height=16, center_x=141, center_y=89, confidence=0.9458069205284119, text=None), "
                "BoxWithCenterConfidenceAndText(x=111, y=136, width=16, height=16, center_x=119, center_y=144, "
                "confidence=0.9408196210861206, text=None), BoxWithCenterConfidenceAndText(x=33, y=82, width=16, "
                "height=16, center_x=41, center_y=90, confidence=0.9380744695663452, text=None), "
                "BoxWithCenterConfidenceAndText(x=276, y=175, width=16, height=16, center_x=284, center_y=183, "
                "confidence=0.9377262592315674, text=None), BoxWithCenterConfidenceAndText(x=209, y=59, width=16, "
                "height=16, center_x=217, center_y=67, confidence=0.9341561794281006, text=None), "
                "BoxWithCenterConfidenceAndText(x=233, y=117, width=16, height=16, center_x=241, center_y=125, "
                "confidence=0.9260998368263245, text=None), BoxWithCenterConfidenceAndText(x=177, y=83, width=16, "
                "height=16, center_x=185, center_y=91, confidence=0.92514568567276, text=None), "
                "BoxWithCenterConfidenceAndText(x=67, y=171, width=16, height=16, center_x=75, center_y=179, "
                "confidence=0.9226002097129822, text=None), BoxWithCenterConfidenceAndText(x=34, y=27, width=16, "
                "height=16, center_x=42, center_y=35, confidence=0.9195992946624756, text=None), "
                "BoxWithCenterConfidenceAndText(x=1, y=156, width=16, height=16, center_x=9, center_y=164, "
                "confidence=0.9190956950187683, text=None), BoxWithCenterConfidenceAndText(x=243, y=37, width=16, "
                "height=16, center_x=251, center_y=45, confidence=0.9177761673927307, text=None), "
                "BoxWithCenterConfidenceAndText(x=110, y=83, width=16, height=16, center_x=118, center_y=91, "
                "confidence=0.91693115234375, text=None), BoxWithCenterConfidenceAndText(x=121, y=123, width=16, "
                "height=16, center_x=129, center_y=131, confidence=0.9106341004371643, text=None), "
                "BoxWithCenterConfidenceAndText(x=198, y=184, width=16, height=16, center_x=206, center_y=192, "
                "confidence=0.9017559885978699, text=None)], next best 0.8977 at Box(x=187, y=56, width=16, "
                "height=16), needed 0.9000, in <t> ms",
                "wide[0]@1 on monitor 0: [BoxWithCenterConfidenceAndText(x=250, y=20, width=60, height=20, "
                "center_x=280, center_y=30, confidence=1.0, text=None)], next best 0.7132 at Box(x=113, y=8, width=60, "
                "height=20), needed 0.9000, in <t> ms",
                "Screenshot <id> of area {'left': 320, 'top': 0, 'width': 320, 'height': 200} taken in <t> ms",
                "Scaling factor monitor 1: 1.5",
                "button@1.5 on monitor 1: not searched, no images",
                "icons@1.5 on monitor 1: not searched, no images",
                "wide[0]@1.5 on monitor 1: [BoxWithCenterConfidenceAndText(x=500, y=120, width=90, height=30, "
                "center_x=545, center_y=135, confidence=1.0, text=None)], next best 0.5754 at Box(x=403, y=170, "
                "width=90, height=30), needed 0.9000, in <t> ms",
                "Discarding overlapping result [7] at Box(x=287, y=93, width=16, height=16) with confidence 0.971",
                "Discarding overlapping result [12] at Box(x=133, y=81, width=16, height=16) with confidence 0.946",
                "Discarding overlapping result [17] at Box(x=265, y=29, width=16, height=16) with confidence 0.937",
                "Discarding overlapping result [26] at Box(x=1, y=156, width=16, height=16) with confidence 0.919",
                "Discarding overlapping result [27] at Box(x=243, y=37, width=16, height=16) with confidence 0.918",
                "Discarding overlapping result [29] at Box(x=110, y=83, width=16, height=16) with confidence 0.917",
                "Discarding overlapping result [30] at Box(x=120, y=84, width=16, height=16) with confidence 0.912",
                "Discarding overlapping result [32] at Box(x=146, y=150, width=16, height=16) with confidence 0.911",
                "Discarding overlapping result [33] at Box(x=121, y=123, width=16, height=16) with confidence 0.911",
                "Discarding overlapping result [34] at Box(x=219, y=104, width=16, height=16) with confidence 0.910",
                "Discarding overlapping result [36] at Box(x=78, y=171, width=16, height=16) with confidence 0.908",
                "Discarding overlapping result [38] at Box(x=23, y=17, width=16, height=16) with confidence 0.906",
            } },
    };
    std::string table;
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

        table += fmt::format("        // {}\n        {{ {{", c.what);
        for (auto const& each : *found)
            table += fmt::format(
                " {{ {}, {}, {}, {}, {:.17g} }},", each.x, each.y, each.width, each.height, each.confidence);
        table += " },\n            {\n";
        for (auto const& line : lines)
            table += fmt::format("                \"{}\",\n", golden::escaped(line));
        table += "            } },\n";

        if (at >= expected.size())
            continue;
        auto const& want = expected[at];
        EXPECT_EQ(found->size(), want.found.size());
        for (std::size_t index = 0; index < std::min(want.found.size(), found->size()); ++index) {
            auto const& [x, y, width, height, confidence] = want.found[index];
            EXPECT_EQ(box_of((*found)[index]), (Box { x, y, width, height })) << index;
            EXPECT_NEAR((*found)[index].confidence, confidence, 1e-9) << index;
        }
        EXPECT_EQ(lines, std::vector<std::string>(want.lines.begin(), want.lines.end()));
    }
    EXPECT_EQ(expected.size(), cases.size());
    if (HasFailure())
        ADD_FAILURE() << "the table as computed now:\n" << table;
}

} // namespace
} // namespace larkspire::rpa::image_locate
