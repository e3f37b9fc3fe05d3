// The agent's execution UI around a pause: the input filter lets the user reach the pause window and blocks again
// afterwards, and the window that had the focus before the pause gets it back when the pause ends by itself.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/progress_windows.h"
#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "rpa/engine/input_filter.h"
#include "support/fake_desktop.h"

namespace larkspire::windows {
namespace {

using namespace std::chrono_literals;
using Kind = platform::InputEvent::Kind;

class ExecutionUiTest : public logs::test::LogTest {
protected:
    ExecutionUiTest()
    {
        desktop->list = {
            { .id = 7, .pid = 70, .title = "Boekhouding" },
            { .id = 8, .pid = 80, .title = "Pauze" },
        };
        desktop->front = 7;
        filter.start(context);
    }
    bool click_held() { return filter.decide({ Kind::ButtonDown, 1, 10, 10, 0, false, false }); }
    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }

    std::shared_ptr<test::FakeDesktop> desktop = std::make_shared<test::FakeDesktop>();
    std::shared_ptr<rpa::desktop::Windows const> windows = std::make_shared<rpa::desktop::Windows>(
        desktop, std::make_shared<test::FakePointer>(), rpa::desktop::WindowTimings { 10ms, 10ms, 1ms, 0ms, 0ms });
    std::shared_ptr<rpa::input_filter::InputFilter> filter_owner
        = std::make_shared<rpa::input_filter::InputFilter>(nullptr);
    rpa::input_filter::InputFilter& filter = *filter_owner;
    std::shared_ptr<rpa::RpaContext> context = std::make_shared<rpa::RpaContext>(rpa::RpaContext::Parts {});
    ProgressRecord record;
    // No frame: the pause window can't be read, so the whole plane is the pause window's.
    AppExecutionUi ui { AppHandle {}, nullptr, record, nullptr, filter_owner, windows };
};

TEST_F(ExecutionUiTest, APauseLetsTheUserThroughAndItsEndBlocksAgainAndGivesTheFocusBack)
{
    ASSERT_TRUE(click_held());
    ui.remember_foreground();
    ui.on_pause();
    desktop->front = 8;
    EXPECT_FALSE(click_held()) << "the user reaches the pause window";
    ui.end_pause(true, context->clock());
    EXPECT_TRUE(click_held());
    EXPECT_EQ(desktop->front, 7);
    EXPECT_EQ(desktop->requests, (std::vector<std::string> { "show 7", "activate 7", "raise 7" }));
    EXPECT_TRUE(logged("Window focus restored to Boekhouding"));

    // A pause that a stop ends leaves the focus where it is; the remembered window was taken by the first end.
    ui.remember_foreground();
    ui.on_pause();
    desktop->front = 8;
    ui.end_pause(false, context->clock());
    ui.end_pause(true, context->clock());
    EXPECT_EQ(desktop->front, 8);
    EXPECT_EQ(desktop->requests.size(), 3U);
    filter.report();
}

} // namespace
} // namespace larkspire::windows
