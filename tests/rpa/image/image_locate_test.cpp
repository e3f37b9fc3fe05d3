// The image-location host operations as scripts call them: the prelude's wrappers in the real engine, the
// dispatcher of this build, a fake screen and a manual execution clock that each window-cover check moves on.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "logs/log_fixture.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/script.h"
#include "rpa/image/image_locate_search.h"
#include "rpa/image/lanczos_resize.h"
#include "support/fake_screen.h"
#include "support/image_locate_fakes.h"
#include "support/script_engine.h"
#include "support/test_images.h"
#include "support/test_signing.h"

namespace larkspire::rpa::image_locate {
namespace {

using namespace std::chrono_literals;
using matching::Image;

class ImageLocateScriptTest : public logs::test::LogTest {
protected:
    void SetUp() override
    {
        RpaContext::Parts parts;
        parts.execution_id = "exec-1";
        parts.time = &m_clock;
        parts.screen = screen;
        parts.image_locate_seams = seams;
        context = std::make_shared<RpaContext>(std::move(parts));
        context->images().lock()->images["logo"]["1"] = test::png_of(logo);

        engine.load({}, context->stop_signal());
        ASSERT_FALSE(HasFatalFailure());
        engine.bind(context, dispatcher, prelude());
    }
    // The engine goes before the execution context whose stop signal its runtime watches.
    void TearDown() override { engine.reset(); }

    std::string outcome(std::string const& statements) { return engine.outcome(statements); }
    Json json_outcome(std::string const& statements)
    {
        auto value = json::parse(outcome(statements));
        EXPECT_TRUE(value) << outcome(statements);
        return value ? *value : Json();
    }

    Image const logo = test_images::noise({ 24, 16 }, 7);
    std::shared_ptr<test::FakeScreen> screen = std::make_shared<test::FakeScreen>(
        std::vector { platform::MonitorInfo { { 0, 0, 400, 300 }, { 0, 0, 400, 300 }, true, 96, 96 },
            platform::MonitorInfo { { 400, 0, 400, 300 }, { 400, 0, 400, 300 }, false, 144, 144 } });
    std::shared_ptr<test::RecordingSeams> seams = std::make_shared<test::RecordingSeams>();
    std::shared_ptr<api::Dispatcher> dispatcher
        = std::make_shared<api::ExecutionDispatcher>(app::host_operation_groups(nullptr));
    test::ScriptEngine engine;
    std::shared_ptr<RpaContext> context;
};

TEST_F(ImageLocateScriptTest, ImgLocateAnswersTheOnePlaceOfAReferenceImage)
{
    test::paste(*screen, logo, 30, 40);
    Json const found = json_outcome("return JSON.stringify(imgLocate('logo'))");
    ASSERT_TRUE(found.is_object()) << found;
    EXPECT_EQ(found.size(), 7u) << "no text member: " << found;
    EXPECT_EQ(found["x"], 30);
    EXPECT_EQ(found["y"], 40);
    EXPECT_EQ(found["width"], 24);
    EXPECT_EQ(found["height"], 16);
    EXPECT_EQ(found["centerX"], 42);
    EXPECT_EQ(found["centerY"], 48);
    EXPECT_GT(found["confidence"].get<double>(), 0.999);
    EXPECT_TRUE(logged("Start imgLocate logo (timeout 5 s, confidence 0.95, grayscale false, area none, "
                       "allowMissing false, returnIndex none)"));
    EXPECT_TRUE(logged_starting("imgLocate logo results: [BoxWithCenterConfidenceAndText(x=30, y=40, width=24, "
                                "height=16, center_x=42, center_y=48, confidence="));
    EXPECT_TRUE(logged_starting("imgLocate logo results: ") && messages().back().ends_with(" after 0.00 s"));

    // Given directly in the call, and found the same; on the 150 % monitor resized from the 100 % image.
    test::paste(*screen, matching::resize_lanczos4(logo, 1.5, { 1000, 1000 }).value(), 500, 100);
    Json const direct = json_outcome(fmt::format(
        "return JSON.stringify(imgLocate({{pasted: {{'1': '{}'}}}}, {{returnIndex: 1}}))", test::base64_png(logo)));
    EXPECT_EQ(direct["x"], 500);
    EXPECT_EQ(direct["width"], 36);
    EXPECT_TRUE(logged_starting("Start imgLocate pasted (timeout 5 s, confidence 0.95, grayscale false, area none, "
                                "allowMissing false, returnIndex 1)"));
}

TEST_F(ImageLocateScriptTest, TheEndOfTheExecutionFreesTheKeptMemoryAndTheNextSearchFindsTheSame)
{
    test::paste(*screen, logo, 30, 40);
    test::paste(*screen, logo, 300, 200);
    std::string const found = "return JSON.stringify(imgLocateAll('logo').map((box) => [box.x, box.y]))";
    EXPECT_EQ(outcome(found), "[[30,40],[300,200]]");
    EXPECT_TRUE(search_memory_kept());

    dispatcher->end_execution(*context);
    EXPECT_FALSE(search_memory_kept());
    EXPECT_EQ(outcome(found), "[[30,40],[300,200]]");
    EXPECT_EQ(outcome(found), "[[30,40],[300,200]]") << "with the memory kept by the search before";
    dispatcher->end_execution(*context);
    EXPECT_FALSE(search_memory_kept());
}

TEST_F(ImageLocateScriptTest, ImgLocateSaysWhatItCouldNotFindOrCouldNotChooseBetween)
{
    seams->passes_take(m_clock, 1s);
    EXPECT_EQ(outcome("return imgLocate('nothing')"), "InternalError: Could not find image nothing");
    EXPECT_EQ(seams->uncovered().size(), 6u) << "passes until 5 s of execution time are over";
    EXPECT_TRUE(logged("No scale data for needle nothing, skipping"));
    EXPECT_EQ(outcome("return imgLocate('nothing', {allowMissing: true, timeout: 0})"), "undefined");
    EXPECT_EQ(outcome("return imgLocate(['nothing', 'logo'], {timeout: 0})"),
        "InternalError: Could not find image nothing, logo");
    EXPECT_TRUE(logged("Start imgLocate nothing, logo (timeout 0 s, confidence 0.95, grayscale false, area none, "
                       "allowMissing false, returnIndex none)"));
    EXPECT_EQ(outcome("return imgLocate([], {timeout: 0})"), "InternalError: Could not find image ");

    test::paste(*screen, logo, 300, 40);
    test::paste(*screen, logo, 30, 200);
    for (auto const* options : { "{}", "{allowMissing: true}" }) {
        SCOPED_TRACE(options);
        EXPECT_EQ(outcome(fmt::format("return imgLocate('logo', {})", options)),
            "InternalError: Found 2 results for image logo");
    }
    EXPECT_EQ(outcome("return imgLocate('logo', {returnIndex: 1}).y"), "200") << "rows from the top";
    EXPECT_EQ(outcome("return imgLocate('logo', {returnIndex: 1, sortBy: 'x,y'}).x"), "300");
    EXPECT_EQ(outcome("return imgLocate('logo', {returnIndex: 2, timeout: 0})"),
        "InternalError: Could not find image logo at index 2 (found 2)");
    EXPECT_EQ(outcome("return imgLocate('logo', {returnIndex: 2, timeout: 0, allowMissing: true})"), "undefined");
}

TEST_F(ImageLocateScriptTest, TheLargestReturnIndexSearchesUntilTheTimeOutInsteadOfWrappingToOnePass)
{
    // Scripts cannot write this index (their numbers are doubles); a host call's JSON can.
    test::paste(*screen, logo, 30, 40);
    seams->passes_take(m_clock, 100ms);
    std::string const reply = api::host_call(*dispatcher, *context, "imgLocate",
        R"(["logo", {"returnIndex": 18446744073709551615, "timeout": 0.3}])", nullptr);
    EXPECT_EQ(reply,
        R"x({"error":{"message":"Could not find image logo at index 18446744073709551615 (found 1)","type":"InternalError"}})x");
    EXPECT_EQ(seams->uncovered().size(), 4u) << "passes at 0.1, 0.2, 0.3 and 0.4 s";
}

TEST_F(ImageLocateScriptTest, ImgLocateAllAnswersEveryPlaceAfterOnePassByDefault)
{
    EXPECT_EQ(outcome("return JSON.stringify(imgLocateAll('logo'))"), "[]");
    EXPECT_EQ(seams->uncovered().size(), 1u);
    EXPECT_TRUE(logged("Start imgLocateAll logo (timeout 0 s, confidence 0.95, grayscale false, area none)"));
    EXPECT_TRUE(logged("imgLocateAll logo results: [] after 0.00 s"));
    EXPECT_EQ(outcome("return JSON.stringify(imgLocateAll([]))"), "[]");

    test::paste(*screen, logo, 300, 40);
    test::paste(*screen, logo, 30, 200);
    Json const all = json_outcome("return JSON.stringify(imgLocateAll('logo', {area: [0, 0, 400, 300]}))");
    ASSERT_EQ(all.size(), 2u) << all;
    EXPECT_EQ(all[0]["y"], 40);
    EXPECT_EQ(all[1]["y"], 200);
    EXPECT_TRUE(logged("Start imgLocateAll logo (timeout 0 s, confidence 0.95, grayscale false, area Box(x=0, y=0, "
                       "width=400, height=300))"));

    seams->passes_take(m_clock, 250ms);
    auto const before = seams->uncovered().size();
    EXPECT_EQ(outcome("return imgLocateAll('logo', {stopAtMatches: 3, timeout: 1}).length"), "2");
    EXPECT_EQ(seams->uncovered().size() - before, 5u);
    EXPECT_EQ(outcome("return imgLocateAll('logo', {stopAtMatches: 2, timeout: 10}).length"), "2");
    EXPECT_EQ(seams->uncovered().size() - before, 6u);
}

TEST_F(ImageLocateScriptTest, ArgumentsAreCheckedBeforeAnythingIsSearched)
{
    context->images().lock()->images["odd"]["x1.5"] = test::png_of(logo);
    struct Case {
        std::string call;
        std::string answer;
    };
    for (auto const& [call, answer] : std::vector<Case> {
             { "imgLocateAll({logo: {x1: 'AA=='}}, {stopAtMatches: 0})",
                 "TypeError: imgLocateAll: stopAtMatches must be at least 1" },
             { "imgLocateAll({logo: {x1: 'AA=='}})", "InternalError: Invalid scale x1" },
             { "imgLocate({logo: {x1: 'AA', '1': 'AA=='}})", "InternalError: Image logo is not base64: " },
             { "imgLocate('odd')", "InternalError: Invalid scale x1.5" },
             { "imgLocate(5)",
                 "TypeError: imgLocate: argument 1: data did not match any variant of untagged enum Needles" },
             { "imgLocate('logo', {timeoutSeconds: 5})",
                 "TypeError: imgLocate: argument 2: unknown field `timeoutSeconds`, expected one of `allowMissing`, "
                 "`timeout`, `confidence`, `grayscale`, `area`, `scaleNeedle`, `returnIndex`, `sortBy`" },
             { "imgLocate('logo', {stopAtMatches: 1})",
                 "TypeError: imgLocate: argument 2: unknown field `stopAtMatches`" },
             { "imgLocateAll('logo', {returnIndex: 1})",
                 "TypeError: imgLocateAll: argument 2: unknown field `returnIndex`" },
             { "imgLocate('logo', {confidence: 1.5})", "TypeError: The confidence must be between 0 and 1, not 1.5" },
             { "createScreenshot('abc')",
                 "TypeError: createScreenshot: argument 1: data did not match any variant of untagged enum "
                 "ScreenshotArea" },
             { "createScreenshot(null, {noTransmit: 1})",
                 "TypeError: createScreenshot: argument 2: invalid type: integer `1`, expected a boolean" },
         }) {
        SCOPED_TRACE(call);
        EXPECT_TRUE(outcome("return " + call).starts_with(answer)) << outcome("return " + call);
    }
    EXPECT_TRUE(seams->uncovered().empty());
    EXPECT_TRUE(screen->captures().empty());
}

TEST_F(ImageLocateScriptTest, CreateScreenshotTakesTheAreaAskedForAndTransmitsItUnlessToldNot)
{
    struct Case {
        std::string call;
        std::optional<std::string> queued; // None: taken but not queued.
    };
    std::vector<Case> const cases {
        { "createScreenshot()", "0,0 800x300" },
        { "createScreenshot(null, {noTransmit: true})", std::nullopt },
        { "createScreenshot(undefined, {defaultArea: true})", "0,0 800x300" },
        { "createScreenshot({left: 10, top: 20, width: 30, height: 40})", "10,20 30x40" },
        { "createScreenshot([1.5, 2, 3, 4], {defaultArea: true})", "2,2 3x4" },
        { "setDefaultArea([100, 50, 200, 60]); return createScreenshot(null, {defaultArea: true})", "100,50 200x60" },
        { "return createScreenshot()", "0,0 800x300" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.call);
        auto const queued = seams->queued().size();
        auto const captures = screen->captures().size();
        EXPECT_EQ(outcome(c.call.starts_with("return") || c.call.starts_with("set") ? c.call : "return " + c.call),
            "undefined");
        EXPECT_EQ(screen->captures().size(), captures + 1);
        if (c.queued) {
            ASSERT_EQ(seams->queued().size(), queued + 1);
            EXPECT_EQ(seams->queued_areas().back(), *c.queued);
            EXPECT_EQ(seams->queued().back().execution_id, "exec-1");
        } else {
            EXPECT_EQ(seams->queued().size(), queued);
        }
    }
    EXPECT_TRUE(seams->uncovered().empty()) << "createScreenshot moves no window";
    EXPECT_TRUE(logged_starting("Screenshot "));
}

TEST_F(ImageLocateScriptTest, PixelReadsThePixelAtAPointOrAtABoxesCorner)
{
    screen->fill({ 10, 20, 5, 5 }, 0, 0, 255);
    for (auto const* position :
        { "{x: 10.9, y: 20.2}", "[10, 20]", "[10.5, 20.5, 100, 100]", "{x: 10, y: 20, width: 100, height: 100}" }) {
        SCOPED_TRACE(position);
        EXPECT_EQ(outcome(fmt::format("return JSON.stringify(pixel({}))", position)), R"({"b":0,"g":0,"r":255})");
        EXPECT_EQ(screen->captures().back().area, (Box { 10, 20, 1, 1 }));
    }
    EXPECT_EQ(outcome("return JSON.stringify(pixel([9, 20]))"), R"({"b":0,"g":0,"r":0})");
    EXPECT_TRUE(logged("Pixel: (10, 20) = Color { r: 255, g: 0, b: 0 }"));
    EXPECT_EQ(seams->uncovered().size(), 5u) << "the cover is asked before each pixel";
    EXPECT_TRUE(seams->queued().empty()) << "a pixel is not uploaded";

    EXPECT_EQ(outcome("return pixel()"), "TypeError: pixel: a position is required");
    EXPECT_EQ(outcome("return pixel(null)"), "TypeError: pixel: a position is required");
    EXPECT_EQ(outcome("return pixel('10,20')"),
        "TypeError: pixel: the position must be x and y, a Point, a Box or a list of 2 or 4 numbers");
    EXPECT_EQ(outcome("return pixel([1, 'a'])"), "TypeError: If first_arg is an int, y must be an int/float");
    EXPECT_TRUE(
        outcome("return pixel([5000, 5000])").starts_with("InternalError: Schermafbeelding maken is mislukt: "));

    seams->on_uncover = [](RpaContext&) -> api::HostResult<bool> { return api::user_error("Venster blijft staan"); };
    EXPECT_EQ(outcome("return pixel([10, 20])"), "UserError: Venster blijft staan");
}

} // namespace
} // namespace larkspire::rpa::image_locate
