// The window cover's decisions on an in-memory desktop: the relation rule, title conditions, focus steals,
// restoring and moving back, and the check before an action in the cases a real desktop makes hard to stage.
#include "rpa/desktop/window_cover.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/engine/execution_ui.h"
#include "support/fake_window_ops.h"

namespace larkspire::rpa::desktop {
namespace {

using namespace std::chrono_literals;
using settings::ProgressPlacement;
using test::FakeWindow;
using test::FakeWindowOps;

constexpr std::uint32_t target_pid = 100;
constexpr std::uint32_t other_pid = 200;

class WindowCoverTest : public logs::test::LogTest {
protected:
    WindowCoverTest()
    {
        ops->set_folder(target_pid, "/opt/target");
        ops->set_folder(other_pid, "/opt/other");
    }

    // The target's main window (10) in front, filling most of the screen.
    void add_target_main()
    {
        ops->add(FakeWindow { .hwnd = 10, .pid = target_pid, .title = "Main", .rect = { 100, 100, 1200, 800 } });
        ops->set_foreground(10);
        cover.begin_execution(ProgressPlacement::TopRight);
        cover.set_target(10);
    }

    api::HostResult<bool> check(std::chrono::nanoseconds at = 1s)
    {
        return cover.uncover_target(stop, at, [](std::function<void()> const& action) { action(); });
    }

    bool logged(std::string_view start) const
    {
        auto const all = messages();
        return std::ranges::any_of(all, [&](std::string const& m) { return m.starts_with(start); });
    }

    std::shared_ptr<FakeWindowOps> ops = std::make_shared<FakeWindowOps>();
    WindowCover cover { ops };
    StopSignal stop;
};

TEST_F(WindowCoverTest, RelationFollowsTheRulesInOrder)
{
    ProcessInfo const target { target_pid, { 300 }, "/opt/target" };
    ops->set_folder(400, "/opt/target");
    ops->set_folder(500, std::nullopt);
    ops->add(FakeWindow { .hwnd = 1, .pid = target_pid });
    ops->add(FakeWindow { .hwnd = 2, .pid = ops->own_pid });
    ops->add(FakeWindow { .hwnd = 3, .pid = 0 });                                       // no process info
    ops->add(FakeWindow { .hwnd = 4, .pid = other_pid, .owner_pids = { target_pid } }); // owned by the target
    ops->add(FakeWindow { .hwnd = 5, .pid = 300 });                                     // owns the target
    ops->add(FakeWindow { .hwnd = 6, .pid = 400 });                                     // same folder
    ops->add(FakeWindow { .hwnd = 7, .pid = 500 });                                     // no folder
    ops->add(FakeWindow { .hwnd = 8, .pid = other_pid });                               // another application
    struct Case {
        DesktopWindow window;
        std::uint32_t pid; // as the caller read it
        TargetRelation relation;
    };
    for (Case const& row : std::vector<Case> {
             { 1, target_pid, TargetRelation::Target },
             { 2, ops->own_pid, TargetRelation::Ignore },
             { 2, target_pid, TargetRelation::Target }, // the target's own pid wins over the own-process rule
             { 3, 0, TargetRelation::Ignore },
             { 4, other_pid, TargetRelation::Target },
             { 5, 300, TargetRelation::Target },
             { 1, 999, TargetRelation::Target }, // the caller's pid is stale, the window's process is the target
             { 6, 400, TargetRelation::Target },
             { 7, 500, TargetRelation::Ignore },
             { 8, other_pid, TargetRelation::Other },
         }) {
        SCOPED_TRACE(fmt::format("window {} pid {}", row.window, row.pid));
        EXPECT_EQ(cover.relation(row.window, row.pid, target), row.relation);
    }
    ProcessInfo const without_folder { target_pid, {}, std::nullopt };
    EXPECT_EQ(cover.relation(8, other_pid, without_folder), TargetRelation::Ignore);
}

TEST_F(WindowCoverTest, TitleConditions)
{
    struct Case {
        MoveAsideCondition condition;
        std::string title;
        bool matches;
    };
    for (Case const& row : std::vector<Case> {
             { { "Find", MoveAsideKind::Equals, false }, "Find", true },
             { { "Find", MoveAsideKind::Equals, false }, "Find ", false },
             { { "ind", MoveAsideKind::Contains, false }, "Find", true },
             { { "search", MoveAsideKind::StartsWith, true }, "SEARCH results", true },
             { { "search", MoveAsideKind::StartsWith, false }, "SEARCH results", false },
             { { "Search", MoveAsideKind::StartsWith, true }, "Search results", false },    // the text is not lowered
             { { "\xc3\xa9tat", MoveAsideKind::EndsWith, true }, "Mon \xc3\x89TAT", true }, // full Unicode case
             { { "tools", MoveAsideKind::EndsWith, false }, "Tools", false },
         }) {
        SCOPED_TRACE(row.condition.text + " / " + row.title);
        EXPECT_EQ(WindowCover::title_matches(row.condition, row.title), row.matches);
    }
}

TEST_F(WindowCoverTest, FocusStealsCountWithinTenSeconds)
{
    EXPECT_EQ(cover.note_focus_steal(1, 0s), 1u);
    EXPECT_EQ(cover.note_focus_steal(2, 1s), 1u);
    EXPECT_EQ(cover.note_focus_steal(1, 3s), 2u);
    EXPECT_EQ(cover.note_focus_steal(1, 5s), 3u);
    EXPECT_EQ(cover.note_focus_steal(1, 10s), 4u) << "a record exactly 10 s old still counts";
    EXPECT_EQ(cover.note_focus_steal(1, 10s + 1ns), 4u) << "the one at 0 s is dropped, this one added";
}

TEST_F(WindowCoverTest, ConditionsAreKeptOnceAndClearingMovesEveryWindowBack)
{
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    cover.add_move_aside({ "Find", MoveAsideKind::Contains, false });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, true });
    EXPECT_EQ(cover.state().conditions.size(), 3u);

    add_target_main();
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
    ASSERT_EQ(check(), true);
    ASSERT_EQ(cover.state().moved.size(), 1u);
    cover.clear_move_aside();
    EXPECT_TRUE(cover.state().conditions.empty());
    EXPECT_TRUE(cover.state().moved.empty());
    EXPECT_EQ(ops->window(11).rect.x, 300);
    EXPECT_EQ(ops->window(11).rect.y, 300);
    EXPECT_TRUE(logged("Window moved back to (300, 300): Find of app100"));
    EXPECT_TRUE(messages().back().ends_with("(cleared by the script)"));
    EXPECT_EQ(check(), false) << "nothing more is moved without conditions";
}

TEST_F(WindowCoverTest, MovingBackLeavesWindowsThatTheUserMovedOrThatClosed)
{
    struct Case {
        std::string name;
        std::function<void(FakeWindowOps&)> after_move;
        bool moved_home;
        std::string message;
    };
    for (Case const& row : std::vector<Case> {
             { "dragged 33 px", [](FakeWindowOps& o) { o.change(11, [](FakeWindow& w) { w.rect.x += 33; }); }, false,
                 "Window not moved back, it is no longer where it was moved to: " },
             { "dragged 32 px", [](FakeWindowOps& o) { o.change(11, [](FakeWindow& w) { w.rect.y -= 32; }); }, true,
                 "Window moved back to (300, 300): " },
             { "never moved",
                 [](FakeWindowOps& o) { o.change(11, [](FakeWindow& w) {
                                            w.rect = { 300, 300, 200, 100 };
                                        }); }, true,
                 "Window moved back to (300, 300): " },
             { "closed", [](FakeWindowOps& o) { o.change(11, [](FakeWindow& w) { w.exists = false; }); }, false,
                 "Window not moved back, it was closed: " },
             { "handle reused", [](FakeWindowOps& o) { o.change(11, [](FakeWindow& w) { w.pid = 999; }); }, false,
                 "Window not moved back, it was closed: " },
         }) {
        SCOPED_TRACE(row.name);
        ops = std::make_shared<FakeWindowOps>();
        ops->set_folder(target_pid, "/opt/target");
        WindowCover fresh(ops);
        ops->add(FakeWindow { .hwnd = 10, .pid = target_pid, .title = "Main", .rect = { 100, 100, 1200, 800 } });
        ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
        ops->set_foreground(10);
        fresh.begin_execution(ProgressPlacement::TopRight);
        fresh.set_target(10);
        fresh.add_move_aside({ "Find", MoveAsideKind::Equals, false });
        ASSERT_EQ(fresh.uncover_target(stop, 1s, [](std::function<void()> const& a) { a(); }), true);
        ASSERT_NE(ops->window(11).rect.x, 300);
        row.after_move(*ops);
        auto const before = ops->window(11).rect;
        fresh.restore("action ended");
        auto const after = ops->window(11).rect;
        if (row.moved_home) {
            EXPECT_EQ(after.x, 300);
            EXPECT_EQ(after.y, 300);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_TRUE(messages().back().starts_with(row.message)) << messages().back();
    }
}

TEST_F(WindowCoverTest, ARestoreOfAnEarlierExecutionPutsEverythingBackAndLeavesTheChecksWorking)
{
    add_target_main();
    ops->add(FakeWindow { .hwnd = 20, .pid = other_pid, .title = "Sticky", .rect = { 50, 50, 300, 300 } });
    ASSERT_TRUE(ops->set_topmost(20));
    std::uint64_t const first = cover.state().generation;
    ASSERT_EQ(check(), true);
    EXPECT_EQ(cover.state().covering.size(), 1u);
    EXPECT_FALSE(ops->window(20).topmost);

    std::uint64_t const second = cover.begin_execution(ProgressPlacement::TopRight);
    ASSERT_EQ(second, first + 1);
    cover.restore("stopped by user", first);
    EXPECT_FALSE(cover.state().restored) << "the running execution's checks go on";
    EXPECT_TRUE(cover.state().covering.empty());
    EXPECT_TRUE(ops->window(20).topmost);
    EXPECT_EQ(ops->stacking().front(), 20u);
    EXPECT_TRUE(logged("Covering window restored on top: Sticky of app200"));

    cover.restore("action ended", second);
    EXPECT_TRUE(cover.state().restored);
    cover.set_target(10);
    EXPECT_EQ(check(), false) << "a restored cover changes nothing";
}

TEST_F(WindowCoverTest, CoveringWindowsComeBackLastFirstAndARefusalIsLogged)
{
    add_target_main();
    for (DesktopWindow hwnd : { 21, 22, 23 }) {
        ops->add(FakeWindow {
            .hwnd = hwnd, .pid = other_pid, .title = fmt::format("Sticky {}", hwnd), .rect = { 50, 50, 300, 300 } });
        ASSERT_TRUE(ops->set_topmost(hwnd));
    }
    // 23 on top, then 22, 21: sent back in that order.
    ASSERT_EQ(check(), true);
    ASSERT_EQ(cover.state().covering.size(), 3u);
    EXPECT_EQ(cover.state().covering.front().hwnd, 23u);
    ops->change(22, [](FakeWindow& w) { w.refuse = "BadAccess"; });
    cover.restore("action ended");
    EXPECT_EQ(ops->stacking().front(), 23u) << "the first one sent back ends on top";
    EXPECT_TRUE(logged("Covering window not restored, error BadAccess: Sticky 22"));
}

TEST_F(WindowCoverTest, TheCheckDoesNothingWithoutTargetAfterARestoreOrWhenStopped)
{
    ops->add(FakeWindow { .hwnd = 10, .pid = target_pid, .title = "Main", .rect = { 100, 100, 1200, 800 } });
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
    ops->add(FakeWindow { .hwnd = 20, .pid = other_pid, .title = "Other", .rect = { 0, 0, 500, 500 } });
    ops->set_foreground(20);
    cover.begin_execution(ProgressPlacement::TopRight);
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    EXPECT_EQ(check(), false) << "no target";
    cover.set_target(10);
    cover.restore("action ended");
    EXPECT_EQ(check(), false) << "restored";
    cover.begin_execution(ProgressPlacement::TopRight);
    cover.set_target(10);
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    stop.stop();
    EXPECT_EQ(check(), false) << "stopped";
    EXPECT_TRUE(ops->changes().empty());
    EXPECT_EQ(cover.take_check_stats().checks, 0u);
}

TEST_F(WindowCoverTest, WindowsToMoveGoToAFreeCornerInThePlacementsOrder)
{
    struct Case {
        ProgressPlacement placement;
        WindowPosition place; // of a 200 x 100 window on the 1920 x 1080 monitor
    };
    for (Case const& row : std::vector<Case> {
             { ProgressPlacement::TopRight, { 0, 980 } },    // bottom left first
             { ProgressPlacement::TopLeft, { 1720, 980 } },  // bottom right
             { ProgressPlacement::BottomRight, { 0, 0 } },   // top left
             { ProgressPlacement::BottomLeft, { 1720, 0 } }, // top right
             { ProgressPlacement::Off, { 0, 0 } },           // top left
         }) {
        SCOPED_TRACE(static_cast<int>(row.placement));
        ops = std::make_shared<FakeWindowOps>();
        WindowCover fresh(ops);
        ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
        ops->add(FakeWindow { .hwnd = 10, .pid = target_pid, .title = "Main", .rect = { 200, 200, 1200, 700 } });
        ops->set_foreground(10);
        fresh.begin_execution(row.placement);
        fresh.set_target(10);
        fresh.add_move_aside({ "Find", MoveAsideKind::Equals, false });
        ASSERT_EQ(fresh.uncover_target(stop, 1s, [](std::function<void()> const& a) { a(); }), true);
        auto const rect = ops->window(11).rect;
        EXPECT_EQ(WindowPosition(rect.x, rect.y), row.place);
    }
}

TEST_F(WindowCoverTest, TheMonitorAWindowIsOnComesFirstAndMovedWindowsNeverLandOnEachOther)
{
    ops->areas = { Box { 0, 0, 1920, 1080 }, Box { 1920, 0, 1280, 1024 } };
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find 1", .rect = { 2000, 100, 400, 300 } });
    ops->add(FakeWindow { .hwnd = 12, .pid = target_pid, .title = "Find 2", .rect = { 2100, 150, 400, 300 } });
    ops->add(FakeWindow { .hwnd = 10, .pid = target_pid, .title = "Main", .rect = { 2200, 300, 500, 400 } });
    ops->set_foreground(10);
    cover.begin_execution(ProgressPlacement::TopRight);
    cover.set_target(10);
    cover.add_move_aside({ "Find", MoveAsideKind::StartsWith, false });
    ASSERT_EQ(check(), true);
    auto const first = ops->window(11).rect;
    auto const second = ops->window(12).rect;
    EXPECT_EQ(WindowPosition(first.x, first.y), WindowPosition(1920, 724)) << "bottom left of monitor 2";
    EXPECT_EQ(WindowPosition(second.x, second.y), WindowPosition(1920, 0)) << "its top left; bottom left is taken";
}

TEST_F(WindowCoverTest, WithoutAFreeCornerTheWindowGoesOffTheScreen)
{
    add_target_main();
    ops->change(10, [](FakeWindow& w) { w.rect = { 0, 0, 1920, 1080 }; });
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    ASSERT_EQ(check(), true);
    auto const rect = ops->window(11).rect;
    EXPECT_EQ(WindowPosition(rect.x, rect.y), WindowPosition(2020, 300));
    EXPECT_TRUE(logged("Window moved aside: Find of app100 (pid 100, class Fake, Box(x=300, y=300, width=200, "
                       "height=100)) from (300, 300) to (2020, 300), off the screen, no place beside the application "
                       "is free"));
}

TEST_F(WindowCoverTest, AWindowThatLandsElsewhereThanAskedStillGoesBack)
{
    add_target_main();
    ops->change(10, [](FakeWindow& w) { w.rect = { 0, 0, 1920, 1080 }; });
    // As openbox keeps 30 pixels of a window on the screen.
    ops->add(FakeWindow { .hwnd = 11,
        .pid = target_pid,
        .title = "Find",
        .rect = { 300, 300, 200, 100 },
        .lands_at = WindowPosition { 1890, 300 } });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    ASSERT_EQ(check(), true);
    EXPECT_EQ(ops->window(11).rect.x, 1890);
    cover.restore("action ended");
    EXPECT_EQ(ops->window(11).rect.x, 300);
    EXPECT_TRUE(logged("Window moved back to (300, 300): Find of app100"));
}

TEST_F(WindowCoverTest, AWindowThatNeverMovesIsLeftAloneAfterTheThirdCheck)
{
    add_target_main();
    ops->add(
        FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 }, .move_lag = -1 });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(check(), true);
        EXPECT_EQ(cover.state().left_alone.empty(), round < 3) << "round " << round;
    }
    EXPECT_TRUE(logged("Window doesn't move aside, it is left alone: Find of app100"));
    auto const moves = ops->changes().size();
    EXPECT_EQ(check(), false);
    EXPECT_EQ(ops->changes().size(), moves) << "left alone: never moved again";
}

TEST_F(WindowCoverTest, AWindowOnTopThatComesBackIsHiddenAndThenFailsTheCheck)
{
    add_target_main();
    ops->add(
        FakeWindow { .hwnd = 20, .pid = other_pid, .title = "Sticky", .rect = { 50, 50, 300, 300 }, .stubborn = true });
    ops->add(FakeWindow { .hwnd = 30, .pid = 7, .title = "Panel", .rect = { 0, 0, 1920, 40 } });
    ops->add(FakeWindow { .hwnd = 40, .pid = ops->own_pid, .title = "Progress", .rect = { 1500, 0, 400, 200 } });
    ops->shell_pid = 7;
    for (DesktopWindow hwnd : { 20, 30, 40 })
        ASSERT_TRUE(ops->set_topmost(hwnd));
    auto const set_up = ops->changes().size();
    auto const result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
        (api::HostError { api::HostErrorKind::InternalError, "Venster 'Sticky' van app200 blijft voor 'Main' staan" }));
    auto changes = ops->changes();
    changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(set_up));
    EXPECT_NE(std::ranges::find(changes, "send_to_bottom 20"), changes.end());
    EXPECT_NE(std::ranges::find(changes, "hide 20"), changes.end());
    for (auto const& change : changes)
        EXPECT_FALSE(change.ends_with(" 30") || change.ends_with(" 40")) << change;
    EXPECT_TRUE(logged("Covering window sent to back: Sticky of app200"));
    EXPECT_TRUE(logged("Covering window hidden, it was on top again after it was sent to back: Sticky of app200"));
}

TEST_F(WindowCoverTest, TheFourthFocusStealWithinTenSecondsFails)
{
    add_target_main();
    ops->add(FakeWindow { .hwnd = 20, .pid = other_pid, .title = "Thief", .rect = { 0, 0, 300, 300 } });
    for (int steal = 1; steal <= 4; ++steal) {
        ops->set_foreground(20);
        auto const result = check(std::chrono::seconds(steal));
        if (steal < 4) {
            ASSERT_TRUE(result) << steal;
            EXPECT_TRUE(*result);
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text, "Venster 'Thief' van app200 blijft voor 'Main' staan");
        }
    }
    EXPECT_TRUE(logged("Covering window took the focus: Thief of app200"));
}

TEST_F(WindowCoverTest, AStopDuringTheFocusWaitEndsTheCheck)
{
    add_target_main();
    ops->add(FakeWindow { .hwnd = 20, .pid = other_pid, .title = "Thief", .rect = { 0, 0, 300, 300 } });
    ops->set_foreground(20);
    std::jthread stopper([this] {
        std::this_thread::sleep_for(30ms);
        stop.stop();
    });
    auto const result = check();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, api::HostErrorKind::ExecutionStopped);
    EXPECT_EQ(cover.take_check_stats().checks, 1u);
}

TEST_F(WindowCoverTest, ARestoreDuringTheCheckLeavesNothingMoved)
{
    add_target_main();
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find 1", .rect = { 300, 300, 200, 100 } });
    ops->add(FakeWindow { .hwnd = 12, .pid = target_pid, .title = "Find 2", .rect = { 400, 400, 200, 100 } });
    cover.add_move_aside({ "Find", MoveAsideKind::StartsWith, false });
    bool restored = false;
    ops->on_move = [&] {
        if (std::exchange(restored, true))
            return;
        // Another thread, as the user's stop: it must get the lock while the check is moving a window.
        std::jthread([&] { cover.restore("stopped by user", cover.state().generation); }).join();
    };
    (void)check();
    EXPECT_TRUE(cover.state().moved.empty());
    EXPECT_EQ(ops->window(11).rect.x, 300);
    EXPECT_EQ(ops->window(12).rect.x, 400) << "skipped once the restore ran";
    EXPECT_TRUE(logged("Window moved back to (300, 300): Find 1"));
    EXPECT_TRUE(messages().back().ends_with("(restored during a check)"));
}

TEST_F(WindowCoverTest, AStopByTheUserRestoresTheCoverOfItsExecution)
{
    add_target_main();
    ops->add(FakeWindow { .hwnd = 11, .pid = target_pid, .title = "Find", .rect = { 300, 300, 200, 100 } });
    cover.add_move_aside({ "Find", MoveAsideKind::Equals, false });
    ASSERT_EQ(check(), true);
    DesktopCompanions desktop;
    desktop.restore_after_stop = [this](std::uint64_t token) { cover.restore("stopped by user", token); };
    auto const companions = unavailable_companions({}, {}, std::move(desktop));
    companions->make_execution_ui(cover.state().generation)->on_stopped_by_user();
    EXPECT_EQ(ops->window(11).rect.x, 300);
    EXPECT_TRUE(cover.state().restored);
    EXPECT_TRUE(messages().back().ends_with("(stopped by user)"));
}

} // namespace
} // namespace larkspire::rpa::desktop
