// The desktop seam on a private Xvfb managed by openbox, with the windows of helper applications.
#include "platform/linux/x11_desktop.h"

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "support/window_session.h"

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;
using test::HelperApp;
using test::wait_until;

class X11DesktopTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session = test::WindowSession::start(LARKSPIRE_WINDOW_HELPER).release();
        if (session == nullptr)
            return;
        if (auto opened = X11Desktop::open())
            desktop = opened->release();
    }
    void SetUp() override
    {
        ASSERT_NE(session, nullptr) << "no Xvfb with openbox";
        ASSERT_NE(desktop, nullptr) << "no connection to the display";
    }
    static void TearDownTestSuite()
    {
        delete desktop;
        delete session;
    }

    // The window with this title, once it is there.
    static DesktopWindow window_titled(std::string const& title)
    {
        DesktopWindow found = 0;
        wait_until(
            [&] {
                for (auto window : desktop->windows()) {
                    if (desktop->title(window) == title) {
                        found = window;
                        return true;
                    }
                }
                return false;
            },
            5s);
        return found;
    }

    static inline test::WindowSession* session = nullptr;
    static inline X11Desktop* desktop = nullptr;
};

TEST_F(X11DesktopTest, ListsTheWindowsTopmostFirstWithTheirTitlesClassProcessAndExecutable)
{
    auto app = session->run("apps/first", "lister", { "Lower@100,100,300x200", "Upper@150,150,300x200" });
    DesktopWindow const lower = window_titled("Lower");
    DesktopWindow const upper = window_titled("Upper");
    ASSERT_NE(lower, 0u);
    ASSERT_NE(upper, 0u);
    auto const list = desktop->windows();
    auto const at = [&](DesktopWindow window) { return std::ranges::find(list, window) - list.begin(); };
    EXPECT_LT(at(upper), at(lower)) << "the one mapped last is on top";
    EXPECT_EQ(desktop->class_name(upper), "Helper");
    EXPECT_EQ(desktop->process_id(upper), app.pid);
    EXPECT_EQ(desktop->executable(app.pid), app.executable.string());
    EXPECT_EQ(desktop->executable(0), std::nullopt);
    EXPECT_TRUE(wait_until([&] { return desktop->foreground() == upper; }, 5s));
    EXPECT_TRUE(desktop->state(upper).visible);
    EXPECT_EQ(desktop->owner(upper), std::nullopt);
}

// The listing reads without a round trip around each request: a window that is gone must fail its own reads
// and no other's, however the reads come one after the other.
TEST_F(X11DesktopTest, TheListingGivesWhatTheSingleReadsGiveAndAGoneWindowFailsAlone)
{
    auto app = session->run("apps/listing", "listing", { "Listed one@100,100,300x200", "Listed two@150,150,300x200" });
    DesktopWindow const one = window_titled("Listed one");
    DesktopWindow const two = window_titled("Listed two");
    ASSERT_NE(one, 0u);
    ASSERT_NE(two, 0u);
    auto const listed = desktop->listed_windows();
    auto const windows = desktop->windows();
    ASSERT_EQ(listed.size(), windows.size());
    for (std::size_t index = 0; index < listed.size(); ++index) {
        auto const& entry = listed[index];
        SCOPED_TRACE(entry.title);
        EXPECT_EQ(entry.window, windows[index]);
        auto const state = desktop->state(entry.window);
        EXPECT_EQ(entry.state.visible, state.visible);
        EXPECT_EQ(entry.state.minimized, state.minimized);
        EXPECT_EQ(entry.state.on_other_desktop, state.on_other_desktop);
        if (state.visible) {
            EXPECT_EQ(entry.title, desktop->title(entry.window));
            EXPECT_EQ(entry.process, desktop->process_id(entry.window));
        }
    }
    EXPECT_EQ(std::ranges::count(listed, one, &ListedWindow::window), 1);

    // An id that names no window, between reads of live ones.
    DesktopWindow const gone = 0x7fffff0;
    EXPECT_EQ(desktop->title(gone), "");
    EXPECT_EQ(desktop->title(one), "Listed one");
    EXPECT_FALSE(desktop->state(gone).exists);
    EXPECT_TRUE(desktop->state(two).visible);
    EXPECT_EQ(desktop->process_id(gone), 0u);
    EXPECT_EQ(desktop->process_id(two), app.pid);
}

TEST_F(X11DesktopTest, ReadsTitlesAndProcessesWhateverTheClientSet)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string title; // as the desktop reads it
    };
    for (Case const& row : std::vector<Case> {
             { { "Caf\xc3\xa9 \xff@10,10,100x100" }, "Caf\xc3\xa9 \xef\xbf\xbd" },   // invalid UTF-8 repaired
             { { "--wm-name-only", "Caf\xe9@10,10,100x100" }, "Caf\xc3\xa9" },       // Latin-1 WM_NAME
             { { "--no-pid", "Unnamed process@10,10,100x100" }, "Unnamed process" }, // the server's client id
         }) {
        SCOPED_TRACE(row.title);
        auto app = session->run("apps/titles", "titles", row.arguments);
        DesktopWindow const window = window_titled(row.title);
        ASSERT_NE(window, 0u);
        EXPECT_EQ(desktop->process_id(window), app.pid);
    }
}

TEST_F(X11DesktopTest, StatesFollowTheRequests)
{
    auto app = session->run("apps/states", "states",
        { "Main@200,200,400x300", "Dialog@250,250,200x100+owner=0", "Tray@20,20,50x50+above" });
    DesktopWindow const main = window_titled("Main");
    DesktopWindow const dialog = window_titled("Dialog");
    DesktopWindow const tray = window_titled("Tray");
    ASSERT_TRUE(main && dialog && tray);
    EXPECT_EQ(desktop->owner(dialog), main);
    EXPECT_TRUE(desktop->state(tray).above);

    ASSERT_TRUE(desktop->minimize(main));
    EXPECT_TRUE(wait_until([&] { return desktop->state(main).minimized; }, 5s));
    EXPECT_TRUE(desktop->state(main).visible) << "a minimised window can be brought back";
    ASSERT_TRUE(desktop->restore(main));
    EXPECT_TRUE(wait_until([&] { return !desktop->state(main).minimized; }, 5s));

    ASSERT_TRUE(desktop->maximize(main));
    EXPECT_TRUE(wait_until([&] { return desktop->state(main).maximized; }, 5s));
    ASSERT_TRUE(desktop->restore(main));
    EXPECT_TRUE(wait_until([&] { return !desktop->state(main).maximized; }, 5s));

    ASSERT_TRUE(desktop->send_to_bottom(tray));
    EXPECT_TRUE(wait_until(
        [&] {
            auto const list = desktop->windows();
            return !desktop->state(tray).above && !list.empty() && list.back() == tray;
        },
        5s));
    ASSERT_TRUE(desktop->set_above(tray));
    EXPECT_TRUE(wait_until(
        [&] {
            auto const list = desktop->windows();
            return desktop->state(tray).above && !list.empty() && list.front() == tray;
        },
        5s));

    ASSERT_TRUE(desktop->hide(dialog));
    EXPECT_TRUE(wait_until([&] { return !desktop->state(dialog).visible; }, 5s));
    ASSERT_TRUE(desktop->show_quietly(dialog));
    EXPECT_TRUE(wait_until([&] { return desktop->state(dialog).visible; }, 5s));
}

TEST_F(X11DesktopTest, MovesTheOuterRectangleAndKnowsTheFrameAndTheShadow)
{
    auto plain = session->run("apps/frames", "plain", { "Framed@300,300,320x240" });
    auto shadowed = session->run("apps/frames", "shadowed", { "--shadow=10,12,8,14", "Shadowed@500,300,320x240" });
    DesktopWindow const framed = window_titled("Framed");
    DesktopWindow const shadow = window_titled("Shadowed");
    ASSERT_TRUE(framed && shadow);

    ASSERT_TRUE(desktop->move(framed, 40, 60));
    ASSERT_TRUE(wait_until(
        [&] {
            auto rect = desktop->outer_rect(framed);
            return rect && rect->x == 40 && rect->y == 60;
        },
        5s));
    auto const outer = *desktop->outer_rect(framed);
    EXPECT_GT(outer.width, 320) << "openbox's frame is part of it";
    auto const bar = desktop->title_bar(framed);
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->x, 40);
    EXPECT_EQ(bar->y, 60);
    EXPECT_GT(bar->height, 0);
    EXPECT_EQ(desktop->visible_rect(framed), outer);
    EXPECT_EQ(desktop->window_at(bar->x + bar->width / 2, bar->y + bar->height / 2), framed);

    auto const shadow_outer = desktop->outer_rect(shadow);
    auto const shadow_visible = desktop->visible_rect(shadow);
    ASSERT_TRUE(shadow_outer && shadow_visible);
    EXPECT_EQ(shadow_visible->x, shadow_outer->x + 10);
    EXPECT_EQ(shadow_visible->y, shadow_outer->y + 8);
    EXPECT_EQ(shadow_visible->width, shadow_outer->width - 22);
    EXPECT_EQ(shadow_visible->height, shadow_outer->height - 22);

    EXPECT_EQ(desktop->outer_rect(0x7fffff0), std::nullopt);
    EXPECT_FALSE(desktop->move(0x7fffff0, 1, 1));
}

TEST_F(X11DesktopTest, ActivationBringsAWindowToTheFront)
{
    auto app = session->run("apps/focus", "focus", { "Back@100,500,300x200", "Front@120,520,300x200" });
    DesktopWindow const back = window_titled("Back");
    DesktopWindow const front = window_titled("Front");
    ASSERT_TRUE(back && front);
    ASSERT_TRUE(wait_until([&] { return desktop->foreground() == front; }, 5s));
    ASSERT_TRUE(desktop->activate(back));
    EXPECT_TRUE(wait_until([&] { return desktop->foreground() == back && desktop->windows().front() == back; }, 5s));
    ASSERT_TRUE(desktop->raise(front));
    EXPECT_TRUE(wait_until([&] { return desktop->windows().front() == front; }, 5s));
}

TEST_F(X11DesktopTest, RespondsOnlyWhenThePingIsAnswered)
{
    struct Case {
        std::vector<std::string> arguments;
        bool responds;
    };
    for (Case const& row : std::vector<Case> {
             { { "Answers@10,10,100x100" }, true },
             { { "--hung", "Hangs@10,10,100x100" }, false },
             { { "--hung", "--no-ping", "Hangs unasked@10,10,100x100" }, true },
         }) {
        auto app = session->run("apps/ping", "ping", row.arguments);
        std::string const title = row.arguments.back().substr(0, row.arguments.back().find('@'));
        SCOPED_TRACE(title);
        DesktopWindow const window = window_titled(title);
        ASSERT_NE(window, 0u);
        EXPECT_EQ(desktop->responds(window, 500ms), row.responds);
    }
}

TEST_F(X11DesktopTest, TheShellIsTheProcessOfTheDesktopWindow)
{
    EXPECT_EQ(desktop->shell_process(), 0u);
    auto shell = session->run("apps/shell", "shell", { "--type=desktop", "Desktop@0,0,1920x1080" });
    ASSERT_NE(window_titled("Desktop"), 0u);
    EXPECT_EQ(desktop->shell_process(), shell.pid);
}

} // namespace
} // namespace larkspire::platform::linux
