// The progress windows: when they open, their labels and places on each monitor, what a window that cannot be
// kept out of captures means for the rest of the process, and the items they list.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/engine/progress_windows.h"
#include "support/execution_fakes.h"

namespace larkspire::rpa {
namespace {

using settings::ProgressPlacement;

class ProgressWindowsTest : public logs::test::LogTest {
protected:
    std::vector<std::string> shown(ProgressPlacement placement, bool cloud_mode = false)
    {
        std::size_t const before = events.all().size();
        windows.show_for_execution(system, placement, cloud_mode, info);
        auto const all = events.all();
        return { all.begin() + std::ptrdiff_t(before), all.end() };
    }

    test::Events events;
    test::FakeProgressSystem system { events };
    ProgressWindows windows;
    ProgressWindowInfo info { .attempt_id = std::nullopt, .title = "Facturen", .checklist = {} };
};

TEST(ProgressWindowFrame, SitsAtTheCornersEdgeAndSpansTheMonitorsHeight)
{
    struct Case {
        ProgressPlacement corner;
        ProgressMonitor monitor;
        ProgressWindowFrame frame;
    };
    for (auto const& row : std::vector<Case> {
             { ProgressPlacement::TopRight, { 1920, 0, 2560, 1440, 1.5 }, { 3874, 0, 404, 960 } },
             { ProgressPlacement::BottomRight, { 0, 0, 1920, 1080, 1 }, { 1516, 0, 404, 1080 } },
             { ProgressPlacement::TopLeft, { -1280, -200, 1280, 1024, 1.25 }, { -1280, -200, 404, 819.2 } },
             { ProgressPlacement::BottomLeft, { 1920, 0, 2560, 1440, 2 }, { 1920, 0, 404, 720 } },
             // 404 × 1.25 = 505 exactly, 404 × 1.75 = 707: rounded, not truncated.
             { ProgressPlacement::TopRight, { 0, 0, 3000, 2000, 1.75 }, { 2293, 0, 404, 2000 / 1.75 } },
             // An impossible scale factor counts as 1, so that no window gets an impossible size.
             { ProgressPlacement::TopRight, { 0, 0, 1920, 1080, 0 }, { 1516, 0, 404, 1080 } },
             { ProgressPlacement::TopRight, { 0, 0, 1920, 1080, -2 }, { 1516, 0, 404, 1080 } },
             { ProgressPlacement::TopRight, { 0, 0, 1920, 1080, std::nan("") }, { 1516, 0, 404, 1080 } },
             { ProgressPlacement::TopRight, { 0, 0, 1920, 1080, std::numeric_limits<double>::infinity() },
                 { 1516, 0, 404, 1080 } },
             // Far out: clamped to 32 bits.
             { ProgressPlacement::TopRight, { std::numeric_limits<std::int32_t>::max(), 0, 4000000000u, 1000, 1 },
                 { std::numeric_limits<std::int32_t>::max(), 0, 404, 1000 } },
         }) {
        SCOPED_TRACE(
            testing::Message() << row.monitor.x << "," << row.monitor.width << " @" << row.monitor.scale_factor);
        EXPECT_EQ(progress_window_frame(row.corner, row.monitor), row.frame);
    }
}

TEST_F(ProgressWindowsTest, OffAndCloudModeOnlyCloseThem)
{
    EXPECT_EQ(shown(ProgressPlacement::Off), std::vector<std::string> { "close progress windows" });
    EXPECT_EQ(shown(ProgressPlacement::TopRight, /* cloud_mode */ true),
        std::vector<std::string> { "close progress windows" });
}

TEST_F(ProgressWindowsTest, OneWindowPerMonitorNumberedPerExecutionThenReusedWhileOpen)
{
    system.monitor_list = std::vector<ProgressMonitor> { { 0, 0, 1920, 1080, 1 }, { 1920, 0, 2560, 1440, 1.5 } };
    EXPECT_EQ(shown(ProgressPlacement::TopRight),
        (std::vector<std::string> { "show progress at the top", "create progress-0-0 index.html#/progress",
            "progress-0-0 no shortcuts", "progress-0-0 click-through", "progress-0-0 move 1516 0",
            "progress-0-0 resize 404 1080", "progress-0-0 show", "create progress-0-1 index.html#/progress",
            "progress-0-1 no shortcuts", "progress-0-1 click-through", "progress-0-1 move 3874 0",
            "progress-0-1 resize 404 960", "progress-0-1 show", "emit progress Facturen" }));
    // Still open: only the new execution's title and items.
    info.title = "Orders";
    EXPECT_EQ(shown(ProgressPlacement::BottomLeft),
        (std::vector<std::string> { "show progress at the bottom", "emit progress Orders" }));
    // Closed meanwhile: the next set has the next number.
    system.close_progress_windows();
    system.monitor_list = std::vector<ProgressMonitor> { { 0, 0, 1920, 1080, 1 } };
    auto const next = shown(ProgressPlacement::BottomLeft);
    EXPECT_NE(std::find(next.begin(), next.end(), "create progress-1-0 index.html#/progress"), next.end());
    EXPECT_NE(std::find(next.begin(), next.end(), "progress-1-0 move 0 0"), next.end());
}

TEST_F(ProgressWindowsTest, FailuresLeaveOutTheirWindowOnly)
{
    system.monitor_list = std::nullopt;
    EXPECT_EQ(shown(ProgressPlacement::TopRight),
        (std::vector<std::string> { "show progress at the top", "emit progress Facturen" }));
    EXPECT_EQ(lines().size(), 0u) << "monitors that cannot be had are not logged";

    system.close_progress_windows();
    system.monitor_list = std::vector<ProgressMonitor> { { 0, 0, 1920, 1080, 0 } };
    system.creation_fails = true;
    shown(ProgressPlacement::TopRight);
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Monitor 0 reports the scale factor 0, taken as 1",
            "Failed to open the progress window: the window system said no" }));
    system.close_progress_windows();
    shown(ProgressPlacement::TopRight);
    EXPECT_EQ(messages().size(), 3u) << "the scale factor was reported again";
}

TEST_F(ProgressWindowsTest, AWindowThatCannotBeKeptOutOfCapturesEndsProgressWindowsForTheProcess)
{
    system.monitor_list = std::vector<ProgressMonitor> { { 0, 0, 1920, 1080, 1 }, { 1920, 0, 1920, 1080, 1 } };
    system.excluded_from_capture = false;
    EXPECT_EQ(shown(ProgressPlacement::TopRight),
        (std::vector<std::string> { "show progress at the top", "create progress-0-0 index.html#/progress",
            "progress-0-0 destroy", "create progress-0-1 index.html#/progress", "progress-0-1 destroy",
            "emit progress Facturen" }));
    EXPECT_EQ(messages().front(), "No progress window: it can't be kept out of a screen capture");
    EXPECT_EQ(lines().front().at("level"), "WARNING");

    system.close_progress_windows();
    system.excluded_from_capture = true;
    EXPECT_EQ(shown(ProgressPlacement::TopRight),
        (std::vector<std::string> { "show progress at the top", "emit progress Facturen" }));
}

TEST(ProgressItems, MarksFollowTheStatus)
{
    ProgressWindowInfo const info { .attempt_id = std::nullopt,
        .title = std::nullopt,
        .checklist = { { "a", "A", "done" }, { "b", "B", "warning" }, { "c", "C", "skipped" }, { "d", "D", "failed" },
            { "e", "E", "Done" }, { "f", "F", std::nullopt } } };
    std::vector<Mark> marks;
    for (auto const& item : progress_items(info))
        marks.push_back(item.mark);
    EXPECT_EQ(
        marks, (std::vector<Mark> { Mark::Done, Mark::Done, Mark::Neutral, Mark::Neutral, Mark::Open, Mark::Open }));
}

} // namespace
} // namespace larkspire::rpa
