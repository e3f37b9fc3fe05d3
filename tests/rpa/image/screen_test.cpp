#include "rpa/image/screen.h"

#include <climits>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "support/fake_screen.h"

namespace larkspire::rpa::screen {
namespace {

using platform::MonitorInfo;

MonitorInfo monitor(Box bounds, std::uint32_t dpi = 96)
{
    MonitorInfo info;
    info.bounds = info.work_area = bounds;
    info.dpi_x = info.dpi_y = dpi;
    return info;
}

// Two monitors: the primary at the origin and one of 1280x1024 at 125 % to its left, 100 pixels lower.
std::vector<MonitorInfo> two_monitors()
{
    auto primary = monitor({ 0, 0, 1920, 1080 });
    primary.work_area = { 0, 0, 1920, 1040 };
    primary.primary = true;
    return { primary, monitor({ -1280, 100, 1280, 1024 }, 120) };
}

class ScreenTest : public logs::test::LogTest {
protected:
    std::shared_ptr<RpaContext> make_context()
    {
        RpaContext::Parts parts;
        parts.execution_id = "exec-1";
        parts.time = &m_clock;
        return std::make_shared<RpaContext>(std::move(parts));
    }

    test::FakeScreen m_screen { two_monitors() };
};

TEST(AreaText, WritesItsFieldsInOrder)
{
    EXPECT_EQ(fmt::format("{}", area_text(Box { -1, 2, 300, 4 })), "{'left': -1, 'top': 2, 'width': 300, 'height': 4}");
}

TEST_F(ScreenTest, TakesNarrowRectanglesAsOnePixelAndClipsToTheVirtualScreenFirst)
{
    // The virtual screen runs from (-1280, 0) to (1920, 1124).
    struct Case {
        Box asked;
        Box copied;
    };
    for (auto const& [asked, copied] : std::vector<Case> {
             { { 10, 20, 0, 10 }, { 10, 20, 1, 10 } },
             { { 10, 20, -5, 10 }, { 10, 20, 1, 10 } },
             { { 10, 20, 1, 1 }, { 10, 20, 1, 1 } },
             { { 10, 20, 2, INT_MIN }, { 10, 20, 2, 1 } },
             { { 1900, 1100, 100, 100 }, { 1900, 1100, 20, 24 } },
             { { -2000, -50, 800, 100 }, { -1280, 0, 80, 50 } },
             // Far larger than the screen, and past the 32-bit range at its right and bottom edges.
             { { -1280, 0, INT_MAX, INT_MAX }, { -1280, 0, 3200, 1124 } },
             { { INT_MIN, 0, INT_MAX, INT_MAX }, { -1280, 0, 1279, 1124 } },
             { { 1919, 1123, INT_MAX, INT_MAX }, { 1919, 1123, 1, 1 } },
         }) {
        SCOPED_TRACE(fmt::format("{}", asked));
        auto taken = capture_area(m_screen, asked);
        ASSERT_TRUE(taken) << taken.error().message;
        auto const& capture = **taken;
        EXPECT_EQ((Box { capture.left, capture.top, static_cast<std::int32_t>(capture.width),
                      static_cast<std::int32_t>(capture.height) }),
            copied);
        EXPECT_EQ(capture.pixels.size(), 4 * capture.width * capture.height);
        EXPECT_EQ(m_screen.captures().back().area, (Box { copied.x, copied.y, copied.width, copied.height }));
    }
}

TEST_F(ScreenTest, FailsWithTheCaptureErrorWhenNothingIsOnTheScreenOrTheCopyFails)
{
    for (Box asked : { Box { 1920, 0, 10, 10 }, Box { 0, 1124, 10, 10 }, Box { -1281, 0, 1, 1 },
             Box { INT_MAX, INT_MAX, INT_MAX, INT_MAX }, Box { INT_MIN, INT_MIN, INT_MAX, INT_MAX },
             Box { INT_MIN, INT_MIN, 0, 0 } }) {
        SCOPED_TRACE(fmt::format("{}", asked));
        auto taken = capture_area(m_screen, asked);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message,
            fmt::format("Schermafbeelding maken is mislukt: {} lies outside the screen {{'left': -1280, 'top': 0, "
                        "'width': 3200, 'height': 1124}}",
                area_text(asked)));
    }
    EXPECT_TRUE(m_screen.captures().empty()); // Nothing was asked of the screen.

    m_screen.fail_captures("Failed to capture the screen: the X server refused the copy");
    auto taken = capture_area(m_screen, { 0, 0, 10, 10 });
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message,
        "Schermafbeelding maken is mislukt: Failed to capture the screen: the X server refused the copy");
}

TEST_F(ScreenTest, HandsThePixelsAndTheWindowsToLeaveOutThrough)
{
    std::vector<std::uint8_t> const square { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    m_screen.paste(-1, 5, 2, square);
    std::vector<platform::WindowId> const ours { 42, 43 };
    auto taken = capture_area(m_screen, { -1, 5, 2, 2 }, ours);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ((*taken)->pixels, square);
    EXPECT_EQ(m_screen.captures().back().leave_out, ours);
}

TEST_F(ScreenTest, ReadsTheMonitorsOncePerExecutionWithOneLogLine)
{
    auto context = make_context();
    auto const first = image_locate::monitors(m_screen, *context);
    EXPECT_EQ(first, (std::vector<Box> { { 0, 0, 1920, 1080 }, { -1280, 100, 1280, 1024 } }));

    // A monitor plugged in meanwhile is for the next execution.
    auto more = two_monitors();
    more.push_back(monitor({ 1920, 0, 1920, 1080 }));
    m_screen.set_monitors(more);
    EXPECT_EQ(image_locate::monitors(m_screen, *context), first);
    EXPECT_EQ(m_screen.monitor_queries(), 1);
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Monitors = [{'left': -1280, 'top': 0, 'width': 3200, 'height': 1124}, "
                                    "{'left': 0, 'top': 0, 'width': 1920, 'height': 1080}, "
                                    "{'left': -1280, 'top': 100, 'width': 1280, 'height': 1024}]" }));
    EXPECT_EQ(image_locate::monitors(m_screen, *make_context()).size(), 3u);
    EXPECT_EQ(monitor_rects(m_screen).size(), 3u);
}

TEST_F(ScreenTest, KeepsAnEmptyMonitorListLikeAnyOther)
{
    m_screen.set_monitors({});
    auto context = make_context();
    EXPECT_TRUE(image_locate::monitors(m_screen, *context).empty());
    EXPECT_TRUE(image_locate::monitors(m_screen, *context).empty());
    EXPECT_EQ(m_screen.monitor_queries(), 1);
    EXPECT_EQ(messages(), (std::vector<std::string> { "Monitors = [{'left': 0, 'top': 0, 'width': 0, 'height': 0}]" }));
}

TEST_F(ScreenTest, GivesNoMonitorsWithAWarningWhenTheyCantBeRead)
{
    m_screen.fail_monitors("Failed to list the monitors: the X server did not answer");
    EXPECT_TRUE(monitor_rects(m_screen).empty());
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0]["level"], "WARNING");
    EXPECT_EQ(lines()[0]["message"], "Failed to list the monitors: the X server did not answer");
}

TEST_F(ScreenTest, ScalesByTheEffectiveDpiAndKeepsTheFactorForTheExecution)
{
    auto context = make_context();
    EXPECT_EQ(scaling_factor(m_screen, *context, 1), 1.25);
    EXPECT_EQ(scaling_factor(m_screen, *context, 0), 1.0);
    EXPECT_EQ(m_screen.monitor_queries(), 2);

    // Changed meanwhile, but already read: neither asked again nor logged again.
    auto changed = two_monitors();
    changed[1].dpi_x = changed[1].dpi_y = 192;
    m_screen.set_monitors(changed);
    EXPECT_EQ(scaling_factor(m_screen, *context, 1), 1.25);
    EXPECT_EQ(m_screen.monitor_queries(), 2);
    EXPECT_EQ(
        messages(), (std::vector<std::string> { "Scaling factor monitor 1: 1.25", "Scaling factor monitor 0: 1" }));
    EXPECT_EQ(lines()[0]["level"], "DEBUG");

    EXPECT_EQ(scaling_factor(m_screen, *make_context(), 1), 2.0);
}

TEST_F(ScreenTest, WarnsOfUnequalDpisAndScalesByTheHorizontalOne)
{
    auto monitors = two_monitors();
    monitors[1].dpi_x = 144;
    monitors[1].dpi_y = 96;
    m_screen.set_monitors(monitors);
    EXPECT_EQ(scaling_factor(m_screen, *make_context(), 1), 1.5);
    ASSERT_EQ(lines().size(), 2u);
    EXPECT_EQ(lines()[0]["level"], "WARNING");
    EXPECT_EQ(lines()[0]["message"], "Monitor 1 has different DPIs: 144x96");
    EXPECT_EQ(lines()[1]["message"], "Scaling factor monitor 1: 1.5");
}

TEST_F(ScreenTest, KeepsNoErrorSoTheNextCallTriesAgain)
{
    auto context = make_context();
    auto missing = scaling_factor(m_screen, *context, 2);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Monitor 2 no longer exists");
    missing = scaling_factor(m_screen, *context, SIZE_MAX);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, fmt::format("Monitor {} no longer exists", SIZE_MAX));

    m_screen.fail_monitors("Failed to list the monitors: the X server did not answer");
    auto failed = scaling_factor(m_screen, *context, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to list the monitors: the X server did not answer");
    m_screen.fail_monitors(std::nullopt);

    auto three = two_monitors();
    three.push_back(monitor({ 1920, 0, 1920, 1080 }, 144));
    m_screen.set_monitors(three);
    EXPECT_EQ(scaling_factor(m_screen, *context, 2), 1.5);
    EXPECT_EQ(scaling_factor(m_screen, *context, 0), 1.0);
    EXPECT_TRUE(context->monitors().lock()->scale_factors.contains(2));
}

} // namespace
} // namespace larkspire::rpa::screen
