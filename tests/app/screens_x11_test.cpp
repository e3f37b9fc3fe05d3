// The program's screens as the real WebKitGTK windows draw them: every route of the embedded pages in a window with
// the label and size the agent gives it (so the agent's command grants apply), each page given the state it asks
// for by a stand-in for the agent, and a screenshot of each beside those of the other display tests, named after
// the page tests' Chromium screenshots of the same states.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "framework/app_scheme.h"
#include "support/driven_frame.h"
#include "support/screen_capture.h"
#include "support/x11_stacking.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::ordered_json;

constexpr auto timeout = 30s;

struct ScreenCase {
    std::string name; // Of the screenshot.
    std::string route;
    std::string label;
    framework::LogicalSize size;
    std::map<std::string, ordered_json> answers;
};

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<ScreenCase> screen_cases()
{
    std::string const details = "Failed to refresh the token: error sending request: connection refused\n\n"
                                "Larkspire 2.0.8 (commit 1a2b3c4) linux\nComputer: werkplek-12 (c-0042)\n"
                                "Time: 2025-03-14 10:00:00 +01:00";
    auto const started = now_ms() - 65'000;
    ordered_json const progress = {
        { "title", "Facturen verwerken" },
        { "items",
            ordered_json::array({
                { { "key", "login" }, { "label", "Inloggen in het portaal" }, { "mark", "done" } },
                { { "key", "download" }, { "label", "Facturen downloaden" }, { "mark", "done" } },
                { { "key", "check" }, { "label", "Bedragen controleren" }, { "mark", "neutral" } },
                { { "key", "book" }, { "label", "Facturen boeken" }, { "mark", "open" } },
            }) },
        { "lastDone", "download" },
        { "text", "Factuur 3 van 12 wordt geboekt" },
        { "startedAtMs", started },
        { "isPaused", false },
        { "pausedAtMs", nullptr },
        { "pausesOn", "input" },
        { "isAtBottom", false },
    };
    auto paused = progress;
    paused["isPaused"] = true;
    paused["pausedAtMs"] = started + 67'000;
    paused["pausesOn"] = "movement";
    paused["isAtBottom"] = true;

    framework::LogicalSize const main { 800, 600 };
    ordered_json const idle_login = { { "isRunning", false }, { "isConnectionFailure", false } };
    return {
        { "start", "start", "main", main, { { "resume_auth", nullptr } } },
        { "login", "login", "main", main, { { "get_login_status", idle_login }, { "get_proxy_status", nullptr } } },
        { "login-failed", "login", "main", main,
            {
                { "get_login_status",
                    { { "isRunning", false }, { "error", details }, { "isConnectionFailure", true } } },
                { "get_proxy_status",
                    { { "host", "proxy.corp.example" }, { "port", 8080 }, { "needsLogin", true }, { "isManual", true },
                        { "hasLogin", false } } },
            } },
        { "error", "error", "main", main,
            {
                { "get_error_details", details },
                { "is_error_connection_failure", true },
                { "get_error_retry_seconds", 42 },
                { "get_proxy_status",
                    { { "host", "10.0.0.1" }, { "port", 3128 }, { "needsLogin", false }, { "isManual", false },
                        { "hasLogin", false } } },
            } },
        { "permissions", "permissions", "main", main,
            { { "get_permissions",
                ordered_json::array({ { { "kind", "accessibility" }, { "isGranted", false } },
                    { { "kind", "screenRecording" }, { "isGranted", true } } }) } } },
        { "proxy", "proxy", "settings", { 440, 520 },
            { { "get_proxy_settings",
                { { "isManual", true }, { "host", "proxy.corp.example" }, { "port", 8080 }, { "isAuthEnabled", true },
                    { "username", "jan" }, { "hasPassword", true } } } } },
        { "pause", "pause", "pause", { 520, 480 }, { { "get_pause_resume_seconds", 5 } } },
        { "progress", "progress", "progress-0", { 404, 600 }, { { "get_progress_state", progress } } },
        { "progress-paused-bottom", "progress", "progress-0", { 404, 600 }, { { "get_progress_state", paused } } },
        { "update", "update", "update", { 440, 220 },
            { { "is_update_required", false }, { "is_update_manual", false } } },
        { "update-required", "update", "update", { 440, 220 },
            { { "is_update_required", true }, { "is_update_manual", false } } },
        { "install", "install", "install", { 440, 320 }, { { "get_install_failure", nullptr } } },
        { "install-failed", "install", "install", { 440, 320 },
            { { "get_install_failure",
                { { "isConnectionFailure", true },
                    { "details", "Failed to download the installer: connection refused" } } } } },
    };
}

// The share of pixels in which two captures of one size differ.
double difference(test::ScreenCapture const& one, test::ScreenCapture const& other)
{
    if (one.width != other.width || one.height != other.height)
        return 1;
    std::size_t differing = 0;
    for (std::size_t at = 0; at < one.rgb.size(); at += 3) {
        if (one.rgb[at] != other.rgb[at] || one.rgb[at + 1] != other.rgb[at + 1]
            || one.rgb[at + 2] != other.rgb[at + 2])
            ++differing;
    }
    return static_cast<double>(differing) / static_cast<double>(one.rgb.size() / 3);
}

// The window as it looks once it has settled: captures that nothing covered, each differing from the one before in
// at most 5 % of its pixels (a spinner turns, a clock ticks, a countdown counts), for 1.5 s on end, showing more
// than a background. The web view of a window that was just shown may show a page's earlier state for up to about
// a second before it catches up. The PNG kept is the last capture's.
Result<test::ScreenCapture> settled_capture(fs::path const& folder, std::uint64_t window, fs::path const& png)
{
    constexpr auto quiet = 1500ms;
    std::optional<test::ScreenCapture> previous;
    auto settled_since = std::chrono::steady_clock::now();
    std::string last = "nothing was captured";
    auto const deadline = settled_since + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        test::raise_window(window);
        auto const taken = std::chrono::steady_clock::now();
        auto shot = test::is_uncovered(window) ? test::capture_window(folder, window, png)
                                               : failure("capture the window", "another window covers it");
        if (!shot || !test::is_uncovered(window)) {
            last = shot ? "another window covered it during the capture" : shot.error().message;
            previous.reset();
            std::this_thread::sleep_for(100ms);
            continue;
        }
        bool const drawn = !shot->is_uniform() && shot->colours(0, 0, shot->width, shot->height) >= 8;
        if (!drawn || !previous || difference(*previous, *shot) > 0.05) {
            settled_since = taken;
            last = drawn ? "it was still changing" : "it showed fewer than 8 colours";
        } else if (taken - settled_since >= quiet) {
            return std::move(*shot);
        }
        previous = std::move(*shot);
        std::this_thread::sleep_for(150ms);
    }
    return failure("capture the window", last);
}

class Screens : public test::FrameDriverTest { };

TEST_F(Screens, EveryScreenIsDrawnByTheWebViewWithTheStateItAskedFor)
{
    fs::path const screenshots = LARKSPIRE_SCREENSHOT_DIR;
    fs::create_directories(screenshots);
    std::vector<std::pair<std::string, test::ScreenCapture>> shown;
    int const code = run([&] {
        auto const monitors = m_frame->monitors();
        ASSERT_TRUE(monitors && !monitors->empty());
        auto const& screen_size = monitors->front().size;
        // The cases are made afresh for each screen, so that a progress page's clock starts from its own start.
        for (std::size_t index = 0; index < screen_cases().size(); ++index) {
            auto const screen = screen_cases()[index];
            SCOPED_TRACE(screen.name);
            m_commands.set_answers(screen.answers);
            // In the bottom right-hand corner, clear of the centred main windows' middle and the screen's top left
            // corner, which other display tests look at.
            auto window = m_frame->build_window({
                .label = screen.label,
                .url = framework::page_url(screen.route),
                .title = screen.name,
                .inner_size = screen.size,
                .position = framework::LogicalPosition { screen_size.width - screen.size.width,
                    screen_size.height - screen.size.height },
                .visible = false,
                .resizable = false,
            });
            ASSERT_TRUE(window) << window.error().message;
            std::vector<std::string> awaited;
            for (auto const& [command, answer] : screen.answers)
                awaited.push_back(command);
            EXPECT_TRUE(m_commands.wait_for(screen.label, awaited))
                << fmt::format("called: {}", fmt::join(m_commands.calls(), ", "));
            // Shown once its page has its state, as the agent shows its windows.
            ASSERT_TRUE((*window)->show());
            auto const id = (*window)->native_id();
            ASSERT_TRUE(id) << id.error().message;
            auto const png = screenshots / fmt::format("webkit_{}.png", screen.name);
            auto captured = settled_capture(m_folder.path(), *id, png);
            EXPECT_TRUE(captured) << captured.error().message << "; see " << png;
            if (captured) {
                EXPECT_EQ(captured->width, static_cast<int>(screen.size.width));
                EXPECT_EQ(captured->height, static_cast<int>(screen.size.height));
                shown.emplace_back(screen.name, std::move(*captured));
            }
            EXPECT_EQ(m_commands.unexpected(), std::vector<std::string> {});
            ASSERT_TRUE((*window)->close());
        }
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    // A page that ignored its state would look like its neighbour with another state.
    for (std::size_t one = 0; one < shown.size(); ++one) {
        for (std::size_t other = one + 1; other < shown.size(); ++other)
            EXPECT_GT(difference(shown[one].second, shown[other].second), 0.01)
                << shown[one].first << " and " << shown[other].first << " look alike";
    }
}

} // namespace
} // namespace larkspire
