// The main window's navigation filter in a real WebKitGTK window: a step back from the backend's page (pinned,
// from the local test backend) to one of the program's screens is refused, while the program's own switch to that
// screen goes through, once.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/webview_hooks.h"
#include "app/windows.h"
#include "framework/app_scheme.h"
#include "logs/log_file.h"
#include "logs/log_fixture.h"
#include "logs/testing.h"
#include "support/driven_frame.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto timeout = 30s;
constexpr std::string_view refused = "Refused to go back from the NextJS page to a bundled screen";

class BackNavigation : public test::FrameDriverTest {
protected:
    void SetUp() override
    {
        FrameDriverTest::SetUp();
        logs::reset_log_state_for_tests();
        log_upload::init_log_dir(logs::test::FixedFolders(m_folder / "logs"));
    }
    void TearDown() override { logs::reset_log_state_for_tests(); }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> found;
        std::ifstream file(m_folder / "logs" / "logs.jsonl");
        for (std::string line; std::getline(file, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry["message"].is_string())
                found.push_back(entry["message"].get<std::string>());
        }
        return found;
    }
    std::size_t count(std::string_view message) const
    {
        return static_cast<std::size_t>(std::ranges::count(messages(), message));
    }
};

TEST_F(BackNavigation, AStepBackFromTheBackendsPageToAScreenIsRefusedButTheProgramMayShowItOnce)
{
    auto started = test::TestBackend::start();
    ASSERT_TRUE(started) << started.error().message;
    auto const& backend = **started;
    ASSERT_TRUE(backend.use());
    // The backend's page steps back as soon as it runs, as its web app's back button would.
    ASSERT_TRUE(backend.script({ { "method", "GET" }, { "path", "/step-back" }, { "count", -1 },
        { "html", "<!doctype html><html><body><script>history.back();</script></body></html>" } }));
    auto const backend_page = backend.origin() + "/step-back";
    auto const start_navigation = fmt::format("Navigation to {}", framework::page_url("start"));
    m_commands.set_answers({ { "resume_auth", nullptr } });

    int const code = run([&] {
        AppHandle const& app = m_frame->app();
        auto window = m_frame->build_window({
            .label = "main",
            .url = framework::page_url("start"),
            .visible = false,
            .hooks = windows::main_window_hooks(app),
        });
        ASSERT_TRUE(window) << window.error().message;
        auto const shows = [&](std::string const& url) {
            return test::wait_until([&] { return (*window)->url().value_or("") == url; }, timeout);
        };
        auto const log_text = [&] { return fmt::format("{}", fmt::join(messages(), "\n")); };
        ASSERT_TRUE(m_commands.wait_for("main", { "resume_auth" }));

        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(fmt::format("round {}", round));
            ASSERT_TRUE((*window)->navigate(backend_page));
            ASSERT_TRUE(test::wait_until([&] { return count(refused) == static_cast<std::size_t>(round); }, timeout))
                << log_text();
            // The refused step leaves the backend's page where it is: the screen was asked for once per round, by
            // the window's first page and then by the program.
            EXPECT_TRUE(shows(backend_page)) << (*window)->url().value_or("no URL");
            EXPECT_EQ(count(start_navigation), static_cast<std::size_t>(round)) << log_text();

            // The program's own switch to the screen is let through; the next step back is refused again.
            windows::show_screen(app, windows::Screen::Start);
            EXPECT_TRUE(shows(framework::page_url("start"))) << (*window)->url().value_or("no URL");
            EXPECT_TRUE(test::wait_until(
                [&] { return std::ranges::count(m_commands.calls(), "main resume_auth") == round + 1; }, timeout));
        }
        EXPECT_EQ(count(refused), 2u) << log_text();
        EXPECT_EQ(count(start_navigation), 3u) << log_text();
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
}

} // namespace
} // namespace larkspire
