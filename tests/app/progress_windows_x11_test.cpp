// The progress and pause windows as the real frame makes them, on a display of the test's own with two monitors
// of a desktop at 150 % under a window manager: where each progress window sits and how large it is (as xwininfo
// reports it), that it takes no focus and lets clicks through to the window below, that the executions' screen
// leaves it out while it is on the screen, and the pause window. Screenshots of both go beside the other display
// tests' screenshots.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/progress_windows.h"
#include "platform/linux/x11_screen.h"
#include "rpa/engine/context.h"
#include "rpa/engine/input_filter.h"
#include "rpa/engine/progress_windows.h"
#include "support/driven_frame.h"
#include "support/private_x_server.h"
#include "support/screen_capture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace larkspire {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Geometry {
    int x = -1;
    int y = -1;
    int width = -1;
    int height = -1;
    bool viewable = false;
    friend bool operator==(Geometry const&, Geometry const&) = default;
};

std::ostream& operator<<(std::ostream& out, Geometry const& geometry)
{
    return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
               << (geometry.viewable ? " viewable" : " unmapped");
}

// What xwininfo says of the window.
Geometry xwininfo(fs::path const& folder, std::uint64_t window)
{
    auto const output = folder / "xwininfo.txt";
    test::SpawnedProcess process({ .program = "/usr/bin/xwininfo",
        .argv = { "xwininfo", "-id", fmt::format("{:#x}", window) },
        .environment = {},
        .standard_output = output });
    process.wait_for_exit(10s);
    std::string const text = test::read_text_file(output);
    auto const number = [&](std::string const& name) {
        std::smatch match;
        return std::regex_search(text, match, std::regex(name + R"(:\s+(-?\d+))")) ? std::stoi(match[1]) : -1;
    };
    return { number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"),
        text.find("IsViewable") != std::string::npos };
}

// A plain override-redirect window of one colour over the whole X screen, below every other window, that counts the
// clicks it gets.
class BelowWindow {
public:
    explicit BelowWindow(Display* display)
        : m_display(display)
    {
        Window const root = DefaultRootWindow(display);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixel = 0x2e8b57;
        attributes.event_mask = ButtonPressMask;
        m_window = XCreateWindow(display, root, 0, 0, 3840, 1080, 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixel | CWEventMask, &attributes);
        XMapWindow(display, m_window);
        XLowerWindow(display, m_window);
        XSync(display, False);
    }
    ~BelowWindow()
    {
        XDestroyWindow(m_display, m_window);
        XSync(m_display, False);
    }
    Window id() const { return m_window; }
    // The clicks that arrived, as x positions on the screen.
    std::vector<int> clicks()
    {
        XEvent event;
        while (XCheckWindowEvent(m_display, m_window, ButtonPressMask, &event))
            m_clicks.push_back(event.xbutton.x_root);
        return m_clicks;
    }

private:
    Display* m_display;
    Window m_window;
    std::vector<int> m_clicks;
};

void run_tool(std::vector<std::string> argv)
{
    auto const program = "/usr/bin/" + argv.front();
    test::SpawnedProcess process({ .program = program, .argv = std::move(argv), .environment = {} });
    process.wait_for_exit(10s);
}

class ProgressWindowsX11Test : public test::FrameDriverTest {
protected:
    void SetUp() override
    {
        auto display = test::PrivateDisplay::start("3840x1080x24");
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        auto screen = platform::linux::X11Screen::open();
        ASSERT_TRUE(screen) << screen.error().message;
        m_screen = std::shared_ptr<platform::Screen>(std::move(*screen));
        bool ready = false;
        // A desktop at 150 % on two monitors whose millimetres say 96 and 144 DPI: both are at 150 %.
        m_holder = test::hold_monitors(
            LARKSPIRE_MONITOR_HOLDER, *m_screen, { "*1920/508x1080/286+0+0", "1920/339x1080/191+1920+0" }, ready);
        ASSERT_TRUE(ready);
        Display* const x = XOpenDisplay(nullptr);
        ASSERT_NE(x, nullptr);
        std::string const resources = "Xft.dpi:\t144\n";
        XChangeProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(resources.data()), static_cast<int>(resources.size()));
        XCloseDisplay(x);
        m_window_manager = std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = "/usr/bin/openbox", .argv = { "openbox", "--sm-disable" }, .environment = {} });
        FrameDriverTest::SetUp();
    }

    std::unique_ptr<test::PrivateDisplay> m_display;
    std::shared_ptr<platform::Screen> m_screen;
    std::unique_ptr<test::SpawnedProcess> m_holder;
    std::unique_ptr<test::SpawnedProcess> m_window_manager;
};

TEST_F(ProgressWindowsX11Test, OnEveryMonitorAtItsScaleUnfocusedClickThroughAndLeftOutOfCaptures)
{
    fs::create_directories(LARKSPIRE_SCREENSHOT_DIR);
    auto const shots = fs::path(LARKSPIRE_SCREENSHOT_DIR);
    Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);

    windows::ProgressRecord record;
    auto system = std::make_shared<windows::AppProgressWindows>(m_frame->app(), m_screen, record);
    auto const executions_screen = windows::leaving_out(m_screen, system->left_out());
    rpa::ProgressWindowInfo const info {
        .attempt_id = "attempt-1",
        .title = "Facturen verwerken",
        .checklist = { { "login", "Inloggen in het portaal", "done" }, { "download", "Facturen downloaden", "failed" },
            { "book", "Facturen boeken", std::nullopt } },
    };

    int const code = run([&] {
        BelowWindow below(x);
        XSetInputFocus(x, below.id(), RevertToPointerRoot, CurrentTime);
        XSync(x, False);

        // What the pages get when they ask: the state as the opening makes it.
        rpa::ProgressState shown;
        shown.title = info.title;
        shown.items = rpa::progress_items(info);
        shown.started_at_ms = record.execution_started_at_ms("attempt-1") - 65'000;
        m_commands.set_answers({ { "get_progress_state", shown.to_json() }, { "get_pause_resume_seconds", 30 } });
        rpa::ProgressWindows opener;
        opener.show_for_execution(*system, settings::ProgressPlacement::TopRight, false, info);
        ASSERT_TRUE(record.progress_snapshot());

        std::vector<std::uint64_t> ids;
        for (std::string const label : { "progress-0-0", "progress-0-1" }) {
            auto window = m_frame->find_window(label);
            ASSERT_TRUE(window) << label;
            auto id = window->native_id();
            ASSERT_TRUE(id);
            ids.push_back(*id);
        }
        // x = round(left + width − 404 × scale); 404 logical pixels wide and the work area's height.
        std::vector<Geometry> const expected { { 1314, 0, 606, 1080, true }, { 3234, 0, 606, 1080, true } };
        for (std::size_t index = 0; index < ids.size(); ++index) {
            Geometry seen;
            bool const placed = test::wait_until(
                [&] {
                    seen = xwininfo(m_folder.path(), ids[index]);
                    return seen == expected[index];
                },
                20s);
            EXPECT_TRUE(placed) << "progress-0-" << index << ": " << seen;
        }
        ASSERT_TRUE(m_commands.wait_for("progress-0-0", { "get_progress_state" }));
        ASSERT_TRUE(m_commands.wait_for("progress-0-1", { "get_progress_state" }));

        // On the screen: the page's panel differs from the window below; the executions' capture of the same
        // place has the window below only.
        test::ScreenCapture on_screen;
        bool const drawn = test::wait_until(
            [&] {
                auto capture = test::capture_window(m_folder.path(), std::nullopt);
                if (!capture)
                    return false;
                on_screen = std::move(*capture);
                return on_screen.colours(1314, 0, 1920, 1080) > 2 && on_screen.colours(3234, 0, 3840, 1080) > 2;
            },
            20s);
        EXPECT_TRUE(drawn) << "the progress pages were not drawn";
        std::this_thread::sleep_for(1s); // The page's own fade-in, for the person who looks at the screenshot.
        (void)test::capture_window(m_folder.path(), std::nullopt, shots / "progress_windows.png");
        for (auto const& [left, width] : { std::pair { 1314, 606 }, std::pair { 3234, 606 } }) {
            std::vector<std::uint8_t> pixels(std::size_t(width) * 1080 * 4);
            auto captured = executions_screen->capture({ left, 0, width, 1080 }, {}, pixels);
            ASSERT_TRUE(captured) << captured.error().message;
            bool all_below = true;
            for (std::size_t at = 0; at < pixels.size(); at += 4)
                all_below = all_below && pixels[at] == 0x57 && pixels[at + 1] == 0x8b && pixels[at + 2] == 0x2e;
            EXPECT_TRUE(all_below) << "the capture at x = " << left << " shows a progress window";
        }

        // Clicks go through to the window below; the focus stays where it was.
        run_tool({ "xdotool", "mousemove", "1700", "500", "click", "1" });
        run_tool({ "xdotool", "mousemove", "3500", "500", "click", "1" });
        EXPECT_TRUE(test::wait_until([&] { return below.clicks().size() == 2; }, 10s));
        EXPECT_EQ(below.clicks(), (std::vector<int> { 1700, 3500 }));
        Window focused = 0;
        int revert = 0;
        XGetInputFocus(x, &focused, &revert);
        EXPECT_EQ(focused, below.id());

        // A change reaches the pages; then the pause window over them.
        record.set_progress_text("Factuur 3 van 12 wordt geboekt");
        windows::show_pause_window(m_frame->app(), record);
        auto pause = m_frame->find_window(windows::pause_label);
        ASSERT_TRUE(pause);
        ASSERT_TRUE(m_commands.wait_for("pause", { "get_pause_resume_seconds" }));
        EXPECT_TRUE(record.progress_snapshot()->is_paused);
        auto const pause_id = pause->native_id();
        ASSERT_TRUE(pause_id);
        Geometry pause_geometry;
        EXPECT_TRUE(test::wait_until(
            [&] {
                pause_geometry = xwininfo(m_folder.path(), *pause_id);
                return pause_geometry.viewable && pause_geometry.width == 520 && pause_geometry.height == 480;
            },
            20s))
            << pause_geometry;
        std::this_thread::sleep_for(1s);
        (void)test::capture_window(m_folder.path(), std::nullopt, shots / "pause_window.png");
        // A second pause keeps the window, and a running input filter lets the clicks on it through.
        rpa::input_filter::InputFilter filter(nullptr);
        filter.start(std::make_shared<rpa::RpaContext>(rpa::RpaContext::Parts {}));
        windows::show_pause_window(m_frame->app(), record, &filter);
        EXPECT_EQ(m_frame->find_window(windows::pause_label), pause);
        auto const click = [&](double x, double y) {
            return filter.decide({ platform::InputEvent::Kind::ButtonDown, 1, x, y, 0, false, false });
        };
        EXPECT_FALSE(
            click(pause_geometry.x + pause_geometry.width / 2.0, pause_geometry.y + pause_geometry.height / 2.0))
            << "a click on the pause window";
        EXPECT_TRUE(click(pause_geometry.x + pause_geometry.width + 100.0, pause_geometry.y + 10.0))
            << "a click beside it";
        filter.report();

        windows::close_pause_window(m_frame->app());
        system->close_progress_windows();
        EXPECT_TRUE(test::wait_until([&] { return m_frame->windows().empty(); }, 10s));
        EXPECT_EQ(record.progress_snapshot(), std::nullopt);
        EXPECT_TRUE(system->left_out()->list().empty());
    });
    EXPECT_EQ(code, 99);
    XCloseDisplay(x);
}

} // namespace
} // namespace larkspire
