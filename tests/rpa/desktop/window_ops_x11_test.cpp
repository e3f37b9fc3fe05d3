// The window operations, the window queries and the cover's check on a private Xvfb managed by openbox, with the
// windows of helper applications placed in folders of the tests' choosing.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_screen.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/desktop/window_ops.h"
#include "rpa/desktop/windows.h"
#include "support/window_session.h"

namespace larkspire::rpa::desktop {
namespace {

using namespace std::chrono_literals;
using test::wait_until;

constexpr auto run_directly = [](std::function<void()> const& action) { action(); };

class WindowOpsX11Test : public logs::test::LogTest {
protected:
    static void SetUpTestSuite() { session = test::WindowSession::start(LARKSPIRE_WINDOW_HELPER).release(); }
    static void TearDownTestSuite() { delete session; }

    void SetUp() override
    {
        ASSERT_NE(session, nullptr) << "no Xvfb with openbox";
        auto desktop = platform::linux::X11Desktop::open();
        ASSERT_TRUE(desktop) << desktop.error().message;
        auto screen = platform::linux::X11Screen::open();
        ASSERT_TRUE(screen) << screen.error().message;
        windows = std::make_shared<Windows>(std::shared_ptr<platform::Desktop>(std::move(*desktop)), nullptr,
            WindowTimings { .answer = 300ms, .foreground = 1s, .poll = 20ms, .settle = 50ms, .after_click = 10ms });
        ops = std::make_shared<SysWindowOps>(windows, std::shared_ptr<platform::Screen>(std::move(*screen)), 4242);
    }

    DesktopWindow titled(std::string const& title)
    {
        DesktopWindow found = 0;
        wait_until(
            [&] {
                for (auto const& info : windows->visible_windows()) {
                    if (info.title == title) {
                        found = info.hwnd;
                        return true;
                    }
                }
                return false;
            },
            5s);
        return found;
    }

    bool logged(std::string_view start) const
    {
        auto const all = messages();
        return std::ranges::any_of(all, [&](std::string const& m) { return m.starts_with(start); });
    }

    static inline test::WindowSession* session = nullptr;
    std::shared_ptr<Windows> windows;
    std::shared_ptr<SysWindowOps> ops;
};

TEST_F(WindowOpsX11Test, QueriesOfWindowsAndTheirProcesses)
{
    std::vector<std::string> chain { "Root@100,100,400x300" };
    for (int index = 1; index <= 12; ++index)
        chain.push_back(
            fmt::format("Owned {}@{},{},200x100+owner={}", index, 100 + index * 10, 100 + index * 10, index - 1));
    // Full lower case: "İ" becomes "i" and a combining dot, not a bare "i".
    auto app = session->run("Apps/\xc4\xb0stanbul \xe1\xba\x9e", "chain", chain);
    auto other = session->run("apps/other", "other", { "Other \"quoted\"@900,100,300x200" });
    DesktopWindow const root = titled("Root");
    DesktopWindow const last = titled("Owned 12");
    DesktopWindow const quoted = titled("Other \"quoted\"");
    ASSERT_TRUE(root && last && quoted);

    auto const info = ops->process_info(last);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->pid, app.pid);
    EXPECT_EQ(info->owner_pids, std::vector<std::uint32_t>(10, app.pid)) << "capped at 10";
    ASSERT_TRUE(info->folder);
    EXPECT_TRUE(info->folder->ends_with("/apps/i\xcc\x87stanbul \xc3\x9f")) << *info->folder;
    EXPECT_EQ(ops->window_info(quoted), (WindowInfo { "Other \"quoted\"", "other", quoted, other.pid }));
    EXPECT_EQ(ops->title(quoted), "Other \"quoted\"");
    EXPECT_TRUE(ops->belongs_to(quoted, other.pid));
    EXPECT_FALSE(ops->belongs_to(quoted, app.pid));
    EXPECT_TRUE(ops->is_own_process(4242));
    EXPECT_FALSE(ops->is_own_process(app.pid));
    EXPECT_FALSE(ops->is_shell_process(app.pid));
    auto const visible = ops->visible_windows();
    EXPECT_NE(std::ranges::find(visible, WindowRef { quoted, other.pid }), visible.end());
    EXPECT_TRUE(ops->is_shown(root));
    EXPECT_EQ(ops->work_areas(), (std::vector<Box> { Box { 0, 0, 1920, 1080 } }));

    auto const text = windows->process_windows_text(other.pid);
    EXPECT_TRUE(text.starts_with(fmt::format("Process {} has 1 top-level windows\n  handle {} class \"Helper\" title "
                                             "\"Other \\\"quoted\\\"\" rect (",
        other.pid, quoted)))
        << text;
    EXPECT_NE(
        text.find(fmt::format("\n  UI thread {}: GetGUIThreadInfo failed with error ", other.pid)), std::string::npos);
    auto const many = windows->process_windows_text(app.pid);
    EXPECT_TRUE(many.starts_with(fmt::format("Process {} has 13 top-level windows", app.pid))) << many;
    EXPECT_EQ(windows->process_windows_text(0), "Process windows: pid unknown");
}

TEST_F(WindowOpsX11Test, TheRootPopupIsTheVisiblePopupOfTheTopOwner)
{
    auto app = session->run("apps/popup", "popup", { "Owner@100,100,600x400", "Popup@200,200,200x100+owner=0" });
    DesktopWindow const owner = titled("Owner");
    DesktopWindow const popup = titled("Popup");
    ASSERT_TRUE(owner && popup);
    EXPECT_EQ(ops->root_popup(owner), popup);
    ASSERT_TRUE(ops->hide(popup));
    ASSERT_TRUE(wait_until([&] { return !ops->is_shown(popup); }, 5s));
    EXPECT_EQ(ops->root_popup(owner), owner);
    ASSERT_TRUE(ops->show_no_activate(popup));
    EXPECT_TRUE(wait_until([&] { return ops->is_shown(popup); }, 5s));
}

TEST_F(WindowOpsX11Test, TopmostOverLeavesOutTouchingWindowsAndTheWindowItself)
{
    auto target = session->run("apps/target", "target", { "Target@400,400,400x300" });
    DesktopWindow const window = titled("Target");
    ASSERT_NE(window, 0u);
    auto const bounds = ops->frame_bounds(window);
    ASSERT_TRUE(bounds);
    auto sticky = session->run("apps/sticky", "sticky",
        { fmt::format("Over@{},{},100x100+above", bounds->x + 10, bounds->y + 10), "Far@1500,900,100x100+above" });
    DesktopWindow const over = titled("Over");
    DesktopWindow const far = titled("Far");
    ASSERT_TRUE(over && far);
    // "Toucher": moved so that its frame ends exactly at the target's left edge.
    auto toucher = session->run("apps/sticky", "toucher", { "Toucher@10,10,100x100+above" });
    DesktopWindow const touching = titled("Toucher");
    ASSERT_NE(touching, 0u);
    auto const touch_rect = ops->window_rect(touching);
    ASSERT_TRUE(touch_rect);
    ASSERT_TRUE(ops->move_to(touching, bounds->x - touch_rect->width, bounds->y));
    ASSERT_TRUE(wait_until(
        [&] {
            auto rect = ops->window_rect(touching);
            return rect && rect->x == bounds->x - touch_rect->width && rect->y == bounds->y;
        },
        5s));
    ASSERT_TRUE(ops->activate(*ops->window_info(window), run_directly));
    EXPECT_TRUE(wait_until(
        [&] {
            return ops->topmost_over(window) == std::vector<WindowRef> { WindowRef { over, sticky.pid } };
        },
        5s));
    EXPECT_TRUE(ops->topmost_over(0x7ffffff).empty());
    EXPECT_EQ(ops->describe(0x7ffffff), " of unknown (pid 0, class , no area)");
    EXPECT_EQ(ops->describe(over),
        fmt::format("Over of sticky (pid {}, class Helper, {})", sticky.pid, *ops->frame_bounds(over)));

    ASSERT_TRUE(ops->send_to_bottom(over));
    EXPECT_TRUE(wait_until([&] { return ops->topmost_over(window).empty(); }, 5s));
    ASSERT_TRUE(ops->set_topmost(over));
    EXPECT_TRUE(wait_until([&] { return !ops->topmost_over(window).empty(); }, 5s));
}

TEST_F(WindowOpsX11Test, MovesPositionTheOuterRectangleAndTheFrameBoundsLeaveOutShadows)
{
    auto app = session->run("apps/moves", "moves", { "--shadow=6,6,4,8", "Shadowed@300,300,400x300" });
    DesktopWindow const window = titled("Shadowed");
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(ops->move_to(window, 123, 45));
    ASSERT_TRUE(wait_until(
        [&] {
            auto rect = ops->window_rect(window);
            return rect && rect->x == 123 && rect->y == 45;
        },
        5s));
    auto const outer = *ops->window_rect(window);
    auto const frame = *ops->frame_bounds(window);
    EXPECT_EQ(frame, (Box { outer.x + 6, outer.y + 4, outer.width - 12, outer.height - 12 }));
}

TEST_F(WindowOpsX11Test, ActivationBringsAMinimisedWindowBackAndWaits)
{
    auto app = session->run("apps/activate", "activate", { "Asleep@100,100,300x200", "Awake@500,100,300x200" });
    DesktopWindow const asleep = titled("Asleep");
    DesktopWindow const awake = titled("Awake");
    ASSERT_TRUE(asleep && awake);
    ASSERT_TRUE(windows->desktop().minimize(asleep));
    ASSERT_TRUE(wait_until([&] { return windows->desktop().state(asleep).minimized; }, 5s));
    EXPECT_FALSE(ops->is_shown(asleep));
    EXPECT_TRUE(ops->activate(*ops->window_info(asleep), run_directly));
    EXPECT_EQ(ops->foreground_window(), (WindowRef { asleep, app.pid }));
    EXPECT_TRUE(ops->is_shown(asleep));
    EXPECT_TRUE(logged("Waiting 0.5 seconds for window to come to foreground"));
}

TEST_F(WindowOpsX11Test, AWindowThatDoesNotAnswerIsNotActivated)
{
    auto front = session->run("apps/front", "front", { "Front@100,100,300x200" });
    auto hung = session->run("apps/hung", "hung", { "--hung", "Hung@600,100,300x200" });
    DesktopWindow const hung_window = titled("Hung");
    DesktopWindow const front_window = titled("Front");
    ASSERT_TRUE(hung_window && front_window);
    ASSERT_TRUE(ops->activate(*ops->window_info(front_window), run_directly));
    EXPECT_FALSE(ops->activate(*ops->window_info(hung_window), run_directly));
    EXPECT_EQ(ops->foreground_window(), (WindowRef { front_window, front.pid }));
    EXPECT_TRUE(logged(fmt::format("Window \"Hung\" of \"hung\" (pid {}) does not respond: ", hung.pid)));
}

TEST_F(WindowOpsX11Test, TheCheckSendsAnotherApplicationsWindowOnTopToTheBottomAndRestoreBringsItBack)
{
    auto target = session->run("apps/target", "target", { "Work@200,200,800x600" });
    DesktopWindow const work = titled("Work");
    ASSERT_NE(work, 0u);
    ASSERT_TRUE(ops->activate(*ops->window_info(work), run_directly));
    auto sticky = session->run("apps/sticky", "sticky", { "Always@300,300,200x200+above" });
    DesktopWindow const always = titled("Always");
    ASSERT_NE(always, 0u);
    ASSERT_TRUE(ops->activate(*ops->window_info(work), run_directly));
    ASSERT_TRUE(wait_until([&] { return !ops->topmost_over(work).empty(); }, 5s));

    WindowCover cover(ops);
    cover.begin_execution(settings::ProgressPlacement::TopRight);
    cover.set_target(work);
    StopSignal stop;
    auto const changed = cover.uncover_target(stop, 1s, run_directly);
    ASSERT_TRUE(changed) << changed.error().text;
    EXPECT_TRUE(*changed);
    EXPECT_TRUE(ops->topmost_over(work).empty());
    EXPECT_FALSE(windows->desktop().state(always).above);
    EXPECT_TRUE(logged("Covering window sent to back: Always of sticky"));

    cover.restore("action ended");
    EXPECT_TRUE(
        wait_until([&] { return windows->desktop().state(always).above && !ops->topmost_over(work).empty(); }, 5s));
}

} // namespace
} // namespace larkspire::rpa::desktop
