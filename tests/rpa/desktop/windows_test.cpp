// The window queries, the activation with its title-bar fallback and the window functions of scripts, on an
// in-memory desktop.
#include <algorithm>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/desktop/windows.h"
#include "rpa/engine/context.h"
#include "support/fake_desktop.h"

namespace larkspire::rpa::desktop {
namespace {

using namespace std::chrono_literals;
using test::FakeDesktopWindow;

constexpr auto run_directly = [](std::function<void()> const& action) { action(); };

class WindowsTest : public logs::test::LogTest {
protected:
    WindowsTest()
    {
        desktop->executables[7] = "/opt/editor/editor";
        desktop->executables[8] = "/opt/viewer/viewer";
    }

    FakeDesktopWindow& add(FakeDesktopWindow window)
    {
        desktop->list.push_back(std::move(window));
        return desktop->list.back();
    }

    // Among the messages after the first `skip`.
    bool logged(std::string_view start, std::size_t skip = 0) const
    {
        auto const all = messages();
        return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end(),
            [&](std::string const& m) { return m.starts_with(start); });
    }

    std::shared_ptr<test::FakeDesktop> desktop = std::make_shared<test::FakeDesktop>();
    std::shared_ptr<test::FakePointer> pointer = std::make_shared<test::FakePointer>();
    std::shared_ptr<Windows> windows = std::make_shared<Windows>(desktop, pointer,
        WindowTimings { .answer = 50ms, .foreground = 200ms, .poll = 10ms, .settle = 20ms, .after_click = 1ms });
};

TEST_F(WindowsTest, TheWindowsTextOfAProcessShowsTwentyWindows)
{
    for (std::size_t count : { 25u, 20u }) {
        SCOPED_TRACE(count);
        desktop->list.clear();
        for (std::size_t index = 0; index < count; ++index) {
            add({ .id = 100 + index,
                .pid = 7,
                .title = fmt::format("Doc \"{}\"", index),
                .outer = Box { 10, 20, 300, 200 } });
        }
        add({ .id = 500, .pid = 8, .title = "Viewer" });
        desktop->front = 101;
        std::string const text = windows->process_windows_text(7);
        std::string const header
            = fmt::format("Process 7 has {} top-level windows{}\n", count, count > 20 ? ", showing 20" : "");
        EXPECT_TRUE(text.starts_with(header)) << text;
        std::size_t lines = 0;
        for (std::size_t at = text.find("\n  handle "); at != std::string::npos; at = text.find("\n  handle ", at + 1))
            ++lines;
        EXPECT_EQ(lines, 20u);
        EXPECT_NE(text.find("\n  handle 101 class \"Fake\" title \"Doc \\\"1\\\"\" rect (10, 20, 310, 220) "
                            "visible=true minimized=false enabled=true owner=0 [foreground]\n"),
            std::string::npos)
            << text;
        EXPECT_NE(text.find("\n  UI thread 7: GetGUIThreadInfo failed with error "), std::string::npos);
    }
    EXPECT_EQ(windows->process_windows_text(0), "Process windows: pid unknown");
    desktop->front.reset();
    EXPECT_EQ(windows->foreground_process_windows(), "Process windows: pid unknown");
}

TEST_F(WindowsTest, TheActiveWindowAreaIsWhatTheUserSeesOfTheForegroundWindow)
{
    auto const none = windows->active_window_area();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), (api::HostError { api::HostErrorKind::InternalError, "Geen actief venster gevonden" }));
    add({ .id = 1,
        .pid = 7,
        .title = "Editor",
        .outer = Box { 90, 80, 820, 620 },
        .visible = Box { 100, 90, 800, 600 } });
    desktop->front = 1;
    EXPECT_EQ(windows->active_window_area(), (Box { 100, 90, 800, 600 }));
    EXPECT_EQ(windows->foreground_title(), "Editor");
    EXPECT_EQ(windows->process_name(7), "editor");
    EXPECT_EQ(windows->process_description(true, 7), "editor (pid 7, integrity n/a)");
    EXPECT_EQ(windows->process_description(false, 7), "pid unknown");
}

TEST_F(WindowsTest, ActivationCases)
{
    struct Case {
        std::string name;
        std::function<void(test::FakeDesktop&, test::FakePointer&)> stage;
        bool in_front;
        bool waits; // the 0.5 s after bringing it forward
        std::size_t clicks;
        std::string message; // one of the lines logged
    };
    Box const bar { 100, 100, 400, 30 };
    for (Case const &row : std::vector<Case> {
             { "comes forward", [](auto&, auto&) {}, true, true, 0,
                 "Window with title \"Target\" app \"editor\" and PID 7 came to the foreground within 0.2 seconds" },
             { "minimised",
                 [](auto&d, auto&) {
                     d.find(1)->state.minimized = true;
                     d.front = 1;
                 },
                 true, true, 0, "Waiting 0.5 seconds for window to come to foreground" },
             { "already in front", [](auto&d, auto&) { d.front = 1; }, true, false, 0, "window_activate \"Target\"" },
             { "same app in front",
                 [](auto&d, auto&) {
                     d.find(1)->comes_forward = false;
                     d.front = 3;
                 },
                 true, true, 0,
                 "Window with title \"Target\" app \"editor\" and PID 7 came to the foreground within 0.2 seconds, "
                 "foreground window title \"Other document\"" },
             { "hung", [](auto&d, auto&) { d.find(1)->responds = false; }, false, false, 0,
                 "Window \"Target\" of \"editor\" (pid 7) does not respond: " },
             { "no title bar", [](auto&d, auto&) { d.find(1)->comes_forward = false; }, false, true, 0,
                 "Window 0x1 has no standard title bar, not clicking it" },
             { "covered title bar",
                 [bar](auto&d, auto&) {
                     d.find(1)->comes_forward = false;
                     d.find(1)->title_bar = bar;
                     d.at_point = 2;
                 },
                 false, true, 0,
                 "Title bar of window 0x1 at Point(x=300, y=115) is covered by window 0x2, not clicking it" },
             { "cursor can't get there",
                 [bar](auto&d, auto&p) {
                     d.find(1)->comes_forward = false;
                     d.find(1)->title_bar = bar;
                     d.at_point = 1;
                     p.reaches = false;
                 },
                 false, true, 0, "The cursor didn't get to Point(x=300, y=115), so the title bar isn't clicked" },
             { "title bar clicked",
                 [bar](auto&d, auto&p) {
                     d.find(1)->comes_forward = false;
                     d.find(1)->title_bar = bar;
                     d.at_point = 1;
                     p.on_click = [&d] { d.front = 1; };
                 },
                 true, true, 1,
                 "Window \"Target\" is not in the foreground after activate, clicking its title bar at Point(x=300, "
                 "y=115)" },
         }) {
        SCOPED_TRACE(row.name);
        std::size_t const before = messages().size();
        desktop->list.clear();
        desktop->requests.clear();
        desktop->front = 2;
        desktop->at_point.reset();
        *pointer = test::FakePointer {};
        add({ .id = 1, .pid = 7, .title = "Target", .outer = Box { 100, 100, 400, 300 } });
        add({ .id = 2, .pid = 8, .title = "Viewer", .outer = Box { 0, 0, 800, 600 } });
        add({ .id = 3, .pid = 9, .title = "Other document" });
        desktop->executables[9] = "/elsewhere/editor";
        row.stage(*desktop, *pointer);
        WindowInfo const target = *windows->window_info(1);
        EXPECT_EQ(windows->window_activate(target, run_directly), row.in_front);
        EXPECT_EQ(logged("Waiting 0.5 seconds for window to come to foreground", before), row.waits);
        EXPECT_EQ(pointer->clicks.size(), row.clicks);
        EXPECT_EQ(pointer->position, (Point { 5, 5 })) << "the cursor is back";
        EXPECT_TRUE(logged(row.message, before)) << fmt::format("{}", fmt::join(messages(), "\n"));
        if (row.name == "hung") {
            EXPECT_TRUE(desktop->requests.empty());
        }
        if (!row.in_front && row.name != "hung") {
            EXPECT_TRUE(logged("Window \"Target\" did not come to the foreground. Window \"Target\" (handle 1). Target "
                               "process: editor (pid 7, integrity n/a).",
                before));
        }
    }
}

class WindowFunctionsTest : public WindowsTest {
protected:
    WindowFunctionsTest()
    {
        cover = std::make_shared<WindowCover>(std::make_shared<SysWindowOps>(windows, nullptr, 4242));
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.window_cover = cover;
        parts.window_cover_generation = cover->begin_execution(settings::ProgressPlacement::TopRight);
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    api::GroupResult call(std::string_view name, std::vector<Json> args = {})
    {
        arguments = std::move(args);
        return window_api(*windows, *context, api::HostCall { name, arguments });
    }

    // The answer's value (none: no value); not handled or an error fails the test.
    std::optional<Json> value(std::string_view name, std::vector<Json> args = {})
    {
        auto answer = call(name, std::move(args));
        if (!answer || !*answer) {
            ADD_FAILURE() << name << (answer ? ": " + answer->error().text : " not handled");
            return std::nullopt;
        }
        return **answer;
    }
    // The answer's error; a value fails the test.
    api::HostError error(std::string_view name, std::vector<Json> args = {})
    {
        auto answer = call(name, std::move(args));
        if (!answer || *answer) {
            ADD_FAILURE() << name << " did not fail";
            return {};
        }
        return answer->error();
    }

    std::shared_ptr<WindowCover> cover;
    std::shared_ptr<RpaContext> context;
    std::vector<Json> arguments;
};

TEST_F(WindowFunctionsTest, ActivatingByIdMakesTheApplicationTheTarget)
{
    add({ .id = 12, .pid = 7, .title = "Editor", .outer = Box { 0, 0, 400, 300 } });
    add({ .id = 14, .pid = 8, .title = "Viewer", .outer = Box { 0, 0, 400, 300 }, .comes_forward = false });

    EXPECT_EQ(value("windowList"), Json::parse(R"([{"app":"editor","id":12,"pid":7,"title":"Editor"},
        {"app":"viewer","id":14,"pid":8,"title":"Viewer"}])"));
    EXPECT_EQ(value("windowActivate", { Json(12.9) }), Json(true));
    ASSERT_TRUE(cover->state().target);
    EXPECT_EQ(cover->state().target->pid, 7u);
    EXPECT_EQ(cover->state().target->folder, "/opt/editor");

    EXPECT_EQ(error("windowActivate", { Json(13) }),
        (api::HostError { api::HostErrorKind::InternalError, "Window 13 no longer exists" }));

    EXPECT_EQ(value("windowActivate", { Json(14) }), Json(false));
    EXPECT_EQ(cover->state().target->pid, 8u) << "the target all the same";
    EXPECT_TRUE(logged("Venster 'Viewer' kwam niet op de voorgrond."));
}

TEST_F(WindowFunctionsTest, MoveAsideConditionsAreCheckedAndKeptOnce)
{
    EXPECT_EQ(value("windowMoveAside", { Json("Find"), Json("contains"), Json(false) }), std::nullopt);
    EXPECT_EQ(value("windowMoveAside", { Json("Find"), Json("contains"), Json(false) }), std::nullopt);
    EXPECT_EQ(
        cover->state().conditions, (std::vector<MoveAsideCondition> { { "Find", MoveAsideKind::Contains, false } }));
    struct Case {
        std::vector<Json> args;
        std::string error;
    };
    for (Case const& row :
        std::vector<Case> {
            { { Json("Find"), Json("does not equal"), Json(true) },
                "window.moveAside: invalid condition \"does not equal\"" },
            { { Json("Find"), Json("equals") }, "windowMoveAside: argument 3: invalid type: null, expected a boolean" },
            { { Json("Find"), Json("equals"), Json("yes") },
                "windowMoveAside: argument 3: invalid type: string \"yes\", expected a boolean" },
            { { Json(3), Json("equals"), Json(true) },
                "windowMoveAside: argument 1: invalid type: integer `3`, expected a string" },
        }) {
        SCOPED_TRACE(row.error);
        EXPECT_EQ(error("windowMoveAside", row.args), (api::HostError { api::HostErrorKind::TypeError, row.error }));
    }
    EXPECT_EQ(cover->state().conditions.size(), 1u);
    EXPECT_EQ(value("windowClearMoveAside"), std::nullopt);
    EXPECT_TRUE(cover->state().conditions.empty());
}

TEST_F(WindowFunctionsTest, WithoutAForegroundWindow)
{
    EXPECT_EQ(value("windowTitle"), Json(""));
    EXPECT_EQ(error("windowBox").text, "Geen actief venster gevonden");
    context->set_default_area(Box { 1, 2, 3, 4 }, false);
    EXPECT_EQ(value("windowSetDefaultArea"), std::nullopt);
    EXPECT_EQ(context->default_area(), (Box { 1, 2, 3, 4 }));
    EXPECT_TRUE(logged("Could not get the active window area, keeping the current default area: Geen actief venster "
                       "gevonden"));
    EXPECT_EQ(value("windowMaximize"), std::nullopt);
    EXPECT_TRUE(logged("No window provided to window_maximize"));
    EXPECT_EQ(value("windowClearTargetApp"), std::nullopt);
    EXPECT_FALSE(logged("Covering window target cleared by the script"));
    EXPECT_FALSE(call("click").has_value()) << "not a window function";
}

TEST_F(WindowFunctionsTest, TheForegroundWindowsBoxTitleAndMaximising)
{
    add({ .id = 1, .pid = 7, .title = "Editor \"1\"", .outer = Box { 10, 20, 640, 480 } });
    add({ .id = 2, .pid = 8, .title = "Hung", .outer = Box { 0, 0, 100, 100 }, .responds = false });
    desktop->front = 1;
    EXPECT_EQ(value("windowTitle"), Json("Editor \"1\""));
    EXPECT_EQ(value("windowBox"), Json::parse(R"({"height":480,"width":640,"x":10,"y":20})"));
    EXPECT_EQ(value("windowSetDefaultArea"), std::nullopt);
    EXPECT_EQ(context->default_area(), (Box { 10, 20, 640, 480 }));
    EXPECT_TRUE(logged("Setting default area to Box(x=10, y=20, width=640, height=480)"));
    EXPECT_EQ(value("windowMaximize"), std::nullopt);
    EXPECT_TRUE(desktop->find(1)->state.maximized);
    desktop->front = 2;
    EXPECT_EQ(value("windowMaximize"), std::nullopt);
    EXPECT_FALSE(desktop->find(2)->state.maximized) << "a window that does not answer is left alone";
    desktop->front = 1;
    EXPECT_EQ(value("windowLogDetails"), std::nullopt);
    EXPECT_TRUE(logged("Active window title: \"Editor \\\"1\\\"\"\nProcess 7 has 1 top-level windows\n  handle 1 "));
}

} // namespace
} // namespace larkspire::rpa::desktop
