// The real agent on the test session's display: the main window built on the start screen, shown, and drawn by
// its web view; its hooks' log lines; and a start after an automatic update that leaves it hidden.
#include <csignal>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/screen_capture.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;

// A keyring of the test's own: a stored token of a keyring test beside it must not be read or removed here.
class MainWindowX11 : public test::PrivateKeyringTest {
protected:
    void SetUp() override
    {
        test::PrivateKeyringTest::SetUp();
        if (HasFatalFailure())
            return;
        auto started = test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
        // What the screen shows is compared, so no window of the x11 tests beside this one may be on it.
        auto display = test::PrivateDisplay::start();
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        m_agent = std::make_unique<test::AgentProcess>(*m_backend);
        fs::create_directories(screenshots);
    }
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
        }
        m_display.reset(); // After the agent that draws on it.
    }

    // The end of the first page's load names the URL it has by then: the start page's resume may already have
    // moved on to the sign-in.
    bool wait_for_first_page() const
    {
        return m_agent->wait_for_log_starting_with("Page loaded: larkspire-app://localhost/index.html#/");
    }

    fs::path const screenshots = LARKSPIRE_SCREENSHOT_DIR;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<test::AgentProcess> m_agent;
};

TEST_F(MainWindowX11, ShowsTheStartWindowAndDrawsItsPage)
{
    m_agent->start();
    ASSERT_TRUE(wait_for_first_page()) << m_agent->standard_error();
    EXPECT_TRUE(m_agent->logged("Navigation to larkspire-app://localhost/index.html#/start"));

    // The window is centred: 800 x 600 in the middle of the screen, drawn once the page has painted.
    auto const png = screenshots / "main_window_start.png";
    std::optional<test::ScreenCapture> screen;
    bool const drawn = test::wait_until(
        [&] {
            auto captured = test::capture_screen(m_agent->home(), png);
            if (!captured)
                return false;
            screen = std::move(*captured);
            int const cx = screen->width / 2;
            int const cy = screen->height / 2;
            // Below the menu bar, whose texts are drawn before the page.
            return screen->colours(cx - 390, cy - 260, cx + 390, cy + 290) >= 8;
        },
        timeout);
    EXPECT_TRUE(drawn) << "the window's middle shows fewer than 8 colours; see " << png;
    ASSERT_TRUE(screen);
    // Outside the window the empty screen of Xvfb stays one colour.
    EXPECT_EQ(screen->colours(0, 0, 20, 20), 1u);

    EXPECT_FALSE(m_agent->logged("Refused to go back from the NextJS page to a bundled screen")) << m_agent->log_text();
}

TEST_F(MainWindowX11, AfterAnAutomaticUpdateTheWindowStaysHidden)
{
    fs::create_directories(m_agent->data_folder());
    std::ofstream(m_agent->data_folder() / "settings.json") << fmt::format(
        R"({{"pendingUpdate":{{"from":"2.0.7","to":"{}","isAutomatic":true}}}})", build_settings().version);
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Started after an automatic update, without showing the window"))
        << m_agent->standard_error();
    EXPECT_TRUE(m_agent->logged(fmt::format("Updated from 2.0.7 to {}", build_settings().version)));
    ASSERT_TRUE(wait_for_first_page());
    auto const screen = test::capture_screen(m_agent->home(), screenshots / "main_window_hidden.png");
    ASSERT_TRUE(screen) << screen.error().message;
    int const cx = screen->width / 2;
    int const cy = screen->height / 2;
    EXPECT_EQ(screen->colours(cx - 390, cy - 290, cx + 390, cy + 290), 1u) << "nothing is shown";
}

TEST_F(MainWindowX11, AStoredTokenOpensTheActionsPageOfThePinnedBackend)
{
    // The resume of the start page finds a token valid for an hour and opens the actions page.
    // The backend knows the pair, so the connection that starts beside the window is accepted, not refreshed away.
    platform::linux::SecretServiceCredentials store;
    auto const stored = test::store_issued_token(*m_backend, store, "access-1", "refresh-1");
    ASSERT_TRUE(stored) << stored.error().message;
    m_agent->start();
    auto const origin = m_backend->origin();
    EXPECT_TRUE(m_agent->wait_for_log(fmt::format("Navigation to {}/actions", origin))) << m_agent->log_text();
    EXPECT_FALSE(m_agent->logged(fmt::format("Navigation blocked: {}", origin))) << m_agent->log_text();
    // Both the opening and the filter checked the pin against the backend itself.
    auto const heads = m_backend->requests("method=HEAD");
    ASSERT_TRUE(heads) << heads.error().message;
    EXPECT_FALSE(heads->empty());
    // The developer build accepted the pinned certificate, and the page was asked for with both cookies.
    auto const gets = m_backend->wait_for_requests("method=GET&path=/actions", 1, timeout);
    ASSERT_TRUE(gets) << gets.error().message;
    ASSERT_FALSE(gets->empty()) << m_agent->log_text();
    auto const& cookies = gets->front()["cookies"];
    EXPECT_EQ(cookies.value("JWT", ""), "access-1") << cookies.dump();
    EXPECT_EQ(cookies.value("COMPUTER_APP", ""), "true") << cookies.dump();
    (void)auth::credentials::remove(store, build_settings().identifier, auth::credentials::accounts::auth_token);
}

} // namespace
} // namespace larkspire
