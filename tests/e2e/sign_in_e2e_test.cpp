// The sign-in from end to end: the real agent on the test display against the test backend, with a keyring of
// the test process's own, driven by a click on its login screen and through its test driver as the pages would
// drive it. From the login screen
// through the verification page to the actions page; the token stored, refreshed, refused by the backend; a
// second sign-in; the backend gone and the error screen's countdown and retries; the way back, and the log-out
// that revokes the token. Screenshots of the login screen, the verification page and the error screen.
#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/screen_capture.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;
// Longer than the error screen's automatic retry (60 s) with room for a slow machine.
constexpr auto retry_timeout = 90s;

// The main window: 800 x 600 with its menu bar, centred on the test display.
struct WindowArea {
    int left, top, right, bottom;
};
WindowArea window_area(test::ScreenCapture const& screen)
{
    int const cx = screen.width / 2;
    int const cy = screen.height / 2;
    return { cx - 390, cy - 290, cx + 390, cy + 290 };
}

// Pixels of the window that differ between two captures of the same display.
std::size_t changed_pixels(test::ScreenCapture const& first, test::ScreenCapture const& second)
{
    auto const area = window_area(first);
    std::size_t changed = 0;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (first.pixel(x, y) != second.pixel(x, y))
                ++changed;
        }
    }
    return changed;
}

// The middle of the page's primary button, the one area of the window in its blue (#1d5b8f, antialiased edges
// aside); none when there is none.
std::optional<std::pair<int, int>> primary_button(test::ScreenCapture const& screen)
{
    auto const area = window_area(screen);
    int left = area.right, top = area.bottom, right = area.left, bottom = area.top;
    for (int y = area.top; y < area.bottom; ++y) {
        for (int x = area.left; x < area.right; ++x) {
            if (screen.pixel(x, y) == std::array<int, 3> { 0x1d, 0x5b, 0x8f }) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right - left < 20 || bottom - top < 10)
        return std::nullopt;
    return std::pair { (left + right) / 2, (top + bottom) / 2 };
}

// A click of the left button at the point of the display, as the user's mouse gives it (XTest).
Result<> click(std::pair<int, int> point)
{
    test::SpawnedProcess xdotool({ .program = "/usr/bin/xdotool",
        .argv = { "xdotool", "mousemove", std::to_string(point.first), std::to_string(point.second), "click", "1" },
        .environment = {} });
    if (xdotool.wait_for_exit(timeout) != 0)
        return failure("click on the display", "xdotool failed");
    return {};
}

class SignInEndToEnd : public test::PrivateKeyringTest {
protected:
    void SetUp() override
    {
        test::PrivateKeyringTest::SetUp();
        if (HasFatalFailure())
            return;
        fs::create_directories(screenshots);
        // The test clicks and compares what the screen shows: no window of the x11 tests beside it may be there.
        auto display = test::PrivateDisplay::start();
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        auto started = test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
        m_agent = std::make_unique<test::AgentProcess>(*m_backend,
            std::map<std::string, std::optional<std::string>> {
                { "LARKSPIRE_TEST_DRIVER", driver_socket().string() } });
        m_driver = std::make_unique<test::AgentDriver>(driver_socket());
    }
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
        }
        m_display.reset(); // After the agent that draws on it.
        platform::linux::SecretServiceCredentials store;
        (void)auth::credentials::remove(store, build_settings().identifier, auth::credentials::accounts::auth_token);
    }

    fs::path driver_socket() const { return m_folder / "driver.sock"; }

    // A command as the main window's page calls it.
    json call(std::string_view command)
    {
        auto answer = m_driver->invoke("main", command);
        EXPECT_TRUE(answer) << command << ": " << answer.error().message;
        return answer ? *answer : json();
    }

    // The token in the Secret Service; none when there is none or it can't be read.
    std::optional<auth::Token> stored_token() const
    {
        platform::linux::SecretServiceCredentials store;
        auto const text
            = auth::credentials::read(store, build_settings().identifier, auth::credentials::accounts::auth_token);
        if (!text || !*text)
            return std::nullopt;
        auto token = auth::read_stored_form(**text);
        return token ? std::optional(std::move(*token)) : std::nullopt;
    }
    bool wait_for_stored_access_token(std::optional<std::string> const& access_token) const
    {
        return test::wait_until(
            [&] {
                auto const token = stored_token();
                return token ? access_token == token->access_token : !access_token;
            },
            timeout);
    }

    // The first request after the ones seen so far that matches the filter; null when none came in time.
    json next_request(std::string_view filter, std::chrono::milliseconds wait = timeout)
    {
        auto const found = m_backend->wait_for_requests(fmt::format("since={}&{}", m_seen, filter), 1, wait);
        if (!found || found->empty())
            return nullptr;
        m_seen = found->front()["seq"].get<std::int64_t>();
        return found->front();
    }
    // The backend's requests that match the filter since the ones seen so far, without waiting.
    std::size_t count_requests(std::string_view filter) const
    {
        auto const found = m_backend->requests(fmt::format("since={}&{}", m_seen, filter));
        return found ? found->size() : 0;
    }

    // The log's messages that start with the prefix, so far.
    std::size_t count_log(std::string_view prefix) const
    {
        std::size_t count = 0;
        for (auto const& line : m_agent->log_lines())
            count += line["message"].get_ref<std::string const&>().starts_with(prefix) ? 1 : 0;
        return count;
    }
    bool wait_for_log_count(std::string_view prefix, std::size_t count, std::chrono::milliseconds wait = timeout) const
    {
        return test::wait_until([&] { return count_log(prefix) >= count; }, wait);
    }

    // The display once the main window shows a drawn page that stays as it is, kept as `name` among the
    // screenshots; it differs from `before` when given (another screen or page).
    std::optional<test::ScreenCapture> settled_screen(
        std::string const& name, test::ScreenCapture const* before = nullptr)
    {
        auto const png = screenshots / name;
        std::optional<test::ScreenCapture> last;
        std::optional<test::ScreenCapture> settled;
        test::wait_until(
            [&] {
                auto captured = test::capture_screen(m_folder.path(), png);
                if (!captured)
                    return false;
                auto const area = window_area(*captured);
                // Below the menu bar, whose texts are drawn before the page.
                bool const drawn = captured->colours(area.left, area.top + 30, area.right, area.bottom) >= 8;
                // Steady but for a countdown's digits, which a slow capture (the sanitizers' build) always sees change.
                bool const steady = last && changed_pixels(*last, *captured) <= 1000;
                bool const other = before == nullptr || changed_pixels(*before, *captured) > 1000;
                last = std::move(*captured);
                if (drawn && steady && other)
                    settled = last;
                return settled.has_value();
            },
            timeout);
        return settled;
    }

    // Whether the main window comes to show what `screen` showed (a hovered button aside) within the wait.
    bool comes_to_look_like(test::ScreenCapture const& screen)
    {
        return test::wait_until(
            [&] {
                auto captured = test::capture_screen(m_folder.path());
                return captured && changed_pixels(screen, *captured) < 5000;
            },
            timeout);
    }

    // Approves the newest device code, as the user does on the verification page.
    void approve_sign_in()
    {
        auto const approved = m_backend->control("POST", "/device-codes/approve", json::object());
        ASSERT_TRUE(approved) << approved.error().message;
        EXPECT_EQ((*approved)["state"], "approved");
    }

    fs::path const screenshots = LARKSPIRE_SCREENSHOT_DIR;
    test::TempFolder m_folder;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::AgentProcess> m_agent;
    std::unique_ptr<test::AgentDriver> m_driver;
    std::int64_t m_seen = 0; // The backend's request records up to here are looked at.
};

TEST_F(SignInEndToEnd, SignsInKeepsTheTokenFreshShowsTheErrorScreenAndLogsOut)
{
    // The first sign-in's token is refreshed 3 s after it is issued; the refreshed one's refresh token has
    // expired by the time it is used, so the backend refuses it as invalid_grant.
    auto const queued = m_backend->control("POST", "/tokens/next",
        json::array({ { { "accessToken", "access-1" }, { "refreshToken", "refresh-1" }, { "expiresIn", 33 } },
            { { "accessToken", "access-2" }, { "refreshToken", "refresh-2" }, { "expiresIn", 33 },
                { "refreshExpiresIn", 1 } },
            { { "accessToken", "access-3" }, { "refreshToken", "refresh-3" }, { "expiresIn", 40 } } }));
    ASSERT_TRUE(queued) << queued.error().message;

    // No token is stored: the start page's resume shows the login screen.
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Not logged in")) << m_agent->log_text();
    auto const login_screen = settled_screen("sign_in_login_screen.png");
    ASSERT_TRUE(login_screen) << "the login screen wasn't drawn; see the screenshots in " << screenshots;
    EXPECT_EQ(call("get_login_status"), json::parse(R"({"isRunning":false,"isConnectionFailure":false})"));

    // A click on "Inloggen" (start_login from the page): the verification page of the backend, carrying the
    // device code, loads in the main window.
    auto const button = primary_button(*login_screen);
    ASSERT_TRUE(button) << "no button on the login screen";
    ASSERT_TRUE(click(*button));
    auto const verification = next_request("method=GET&path=/device");
    ASSERT_FALSE(verification.is_null()) << m_agent->log_text();
    EXPECT_TRUE(verification["query"].contains("user_code")) << verification.dump();
    EXPECT_TRUE(verification["query"].contains("comp")) << verification.dump();
    EXPECT_TRUE(m_agent->wait_for_log(fmt::format("Page loaded: {}/device", m_backend->origin())))
        << m_agent->log_text();
    EXPECT_EQ(call("get_login_status")["isRunning"], json(true));
    EXPECT_FALSE(m_agent->logged("Test driver: the command start_login in the window main")) << "the page started it";
    auto const verification_page = settled_screen("sign_in_verification_page.png", &*login_screen);
    EXPECT_TRUE(verification_page) << "the verification page wasn't drawn; see " << screenshots;

    // Approved: the token is stored and the actions page opens with both cookies.
    ASSERT_NO_FATAL_FAILURE(approve_sign_in());
    ASSERT_TRUE(m_agent->wait_for_log("Logged in")) << m_agent->log_text();
    EXPECT_TRUE(wait_for_stored_access_token("access-1"));
    auto const actions = next_request("method=GET&path=/actions");
    ASSERT_FALSE(actions.is_null()) << m_agent->log_text();
    EXPECT_EQ(actions["cookies"].value("JWT", ""), "access-1") << actions.dump();
    EXPECT_EQ(actions["cookies"].value("COMPUTER_APP", ""), "true") << actions.dump();
    EXPECT_EQ(call("get_login_status"), json::parse(R"({"isRunning":false,"isConnectionFailure":false})"));

    // 30 s before it expires the token is refreshed: stored, in use and in the actions page's cookie.
    auto const refresh = next_request("method=POST&path=/oauth2/token");
    ASSERT_FALSE(refresh.is_null()) << m_agent->log_text();
    EXPECT_EQ(json::parse(refresh["body"].get<std::string>()).value("refresh_token", ""), "refresh-1");
    EXPECT_TRUE(wait_for_stored_access_token("access-2"));
    auto const refreshed_actions = next_request("method=GET&path=/actions");
    ASSERT_FALSE(refreshed_actions.is_null()) << m_agent->log_text();
    EXPECT_EQ(refreshed_actions["cookies"].value("JWT", ""), "access-2") << refreshed_actions.dump();

    // The next refresh is refused with invalid_grant: signed out to the login screen, nothing revoked, no
    // error screen.
    ASSERT_TRUE(m_agent->wait_for_log("The refresh token was rejected, logging out")) << m_agent->log_text();
    EXPECT_TRUE(wait_for_stored_access_token(std::nullopt));
    EXPECT_EQ(count_requests("method=POST&path=/oauth2/revoke"), 0u);
    EXPECT_EQ(call("get_error_retry_seconds"), json(nullptr));
    EXPECT_FALSE(m_agent->logged_starting_with("Showing the error screen")) << m_agent->log_text();
    EXPECT_TRUE(comes_to_look_like(*login_screen)) << "the login screen didn't come back";

    // Signed in again, this time through the driver; this token is refreshed 10 s after it is issued.
    EXPECT_EQ(call("start_login"), json(nullptr));
    auto const second_verification = next_request("method=GET&path=/device");
    ASSERT_FALSE(second_verification.is_null()) << m_agent->log_text();
    EXPECT_EQ(second_verification["cookies"], json::object()) << "the signed-out web view kept the backend's cookies";
    ASSERT_NO_FATAL_FAILURE(approve_sign_in());
    ASSERT_TRUE(wait_for_log_count("Logged in", 2)) << m_agent->log_text();
    EXPECT_TRUE(wait_for_stored_access_token("access-3"));
    auto const second_actions = next_request("method=GET&path=/actions");
    ASSERT_FALSE(second_actions.is_null()) << m_agent->log_text();
    EXPECT_EQ(second_actions["cookies"].value("JWT", ""), "access-3") << second_actions.dump();
    auto const actions_page = settled_screen("sign_in_actions_page.png", &*login_screen);
    ASSERT_TRUE(actions_page) << "the actions page wasn't drawn; see " << screenshots;

    // The backend goes away: the refresh can't connect, and the error screen counts down to its retry.
    m_backend->stop();
    ASSERT_TRUE(m_agent->wait_for_log_starting_with("Showing the error screen. Failed to refresh the token: "))
        << m_agent->log_text();
    EXPECT_EQ(call("is_error_connection_failure"), json(true));
    auto const details = call("get_error_details");
    ASSERT_TRUE(details.is_string()) << details.dump();
    EXPECT_TRUE(details.get<std::string>().starts_with("Failed to refresh the token: ")) << details;
    auto const error_screen = settled_screen("sign_in_error_screen.png", &*actions_page);
    EXPECT_TRUE(error_screen) << "the error screen wasn't drawn; see " << screenshots;
    auto const first_count = call("get_error_retry_seconds");
    ASSERT_TRUE(first_count.is_number_integer()) << first_count.dump();
    EXPECT_GT(first_count.get<int>(), 0);
    EXPECT_LE(first_count.get<int>(), 60);
    bool const counts_down = test::wait_until(
        [&] {
            auto const now = call("get_error_retry_seconds");
            return now.is_number_integer() && now.get<int>() < first_count.get<int>();
        },
        5s);
    EXPECT_TRUE(counts_down);

    // The retry runs by itself; the backend is still gone, so the error screen comes back with a new countdown.
    ASSERT_TRUE(m_agent->wait_for_log("Retrying after the error", retry_timeout)) << m_agent->log_text();
    bool const rescheduled = test::wait_until(
        [&] {
            auto const seconds = call("get_error_retry_seconds");
            return seconds.is_number_integer() && seconds.get<int>() > 50;
        },
        timeout);
    EXPECT_TRUE(rescheduled) << m_agent->log_text();
    EXPECT_TRUE(wait_for_stored_access_token("access-3"));

    // Back again, the user asks for the retry at once: the token is refreshed and the actions page opens.
    auto const restarted = m_backend->start_again();
    ASSERT_TRUE(restarted) << restarted.error().message;
    m_seen = 0;
    EXPECT_EQ(call("resume_auth"), json(nullptr));
    auto const resumed_actions = next_request("method=GET&path=/actions");
    ASSERT_FALSE(resumed_actions.is_null()) << m_agent->log_text();
    auto const current = stored_token();
    ASSERT_TRUE(current);
    EXPECT_NE(current->access_token, "access-3");
    EXPECT_EQ(resumed_actions["cookies"].value("JWT", ""), current->access_token) << resumed_actions.dump();
    EXPECT_EQ(call("get_error_retry_seconds"), json(nullptr));

    // Log-out from the menu: the stored token goes, the login screen shows, and its refresh token is revoked.
    ASSERT_TRUE(m_driver->menu("log_out"));
    EXPECT_TRUE(m_agent->logged("Logging out"));
    auto const revoked = next_request("method=POST&path=/oauth2/revoke");
    ASSERT_FALSE(revoked.is_null()) << m_agent->log_text();
    EXPECT_EQ(json::parse(revoked["body"].get<std::string>()).value("token", ""), current->refresh_token);
    EXPECT_TRUE(wait_for_stored_access_token(std::nullopt));
    auto const tokens = m_backend->control("GET", "/tokens");
    ASSERT_TRUE(tokens) << tokens.error().message;
    for (auto const& token : (*tokens)["tokens"]) {
        if (token["token"] == current->refresh_token) {
            EXPECT_EQ(token["state"], "revoked") << token.dump();
        }
    }
    EXPECT_FALSE(m_agent->logged_starting_with("Failed to revoke the token")) << m_agent->log_text();
    EXPECT_EQ(call("get_login_status"), json::parse(R"({"isRunning":false,"isConnectionFailure":false})"));
    EXPECT_TRUE(comes_to_look_like(*login_screen)) << "the log-out didn't show the login screen";
    // The backend's cookies went with the log-out: the next sign-in's verification page gets none.
    EXPECT_EQ(call("start_login"), json(nullptr));
    auto const next_verification = next_request("method=GET&path=/device");
    ASSERT_FALSE(next_verification.is_null()) << m_agent->log_text();
    EXPECT_EQ(next_verification["cookies"], json::object()) << "the logged-out web view kept the backend's cookies";
    EXPECT_FALSE(m_agent->logged_starting_with("Failed to read the cookies")) << m_agent->log_text();
}

TEST_F(SignInEndToEnd, TheSignInResumesWhenTheConnectionComesBackWithoutWaitingForTheCountdown)
{
    // Refreshed 10 s after it is issued, when the backend is gone.
    auto const queued = m_backend->control("POST", "/tokens/next",
        json::array({ { { "accessToken", "access-1" }, { "refreshToken", "refresh-1" }, { "expiresIn", 40 } } }));
    ASSERT_TRUE(queued) << queued.error().message;
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Not logged in")) << m_agent->log_text();
    EXPECT_EQ(call("start_login"), json(nullptr));
    ASSERT_FALSE(next_request("method=GET&path=/device").is_null()) << m_agent->log_text();
    ASSERT_NO_FATAL_FAILURE(approve_sign_in());
    ASSERT_FALSE(next_request("method=GET&path=/actions").is_null()) << m_agent->log_text();
    ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();

    m_backend->stop();
    ASSERT_TRUE(m_agent->wait_for_log_starting_with("Showing the error screen. Failed to refresh the token: "))
        << m_agent->log_text();
    EXPECT_EQ(call("is_error_connection_failure"), json(true));

    // Reachable again: the connection comes back and the sign-in resumes at once, not when the countdown ends.
    auto const restarted = m_backend->start_again();
    ASSERT_TRUE(restarted) << restarted.error().message;
    m_seen = 0;
    ASSERT_TRUE(wait_for_log_count("Connected to the backend", 2)) << m_agent->log_text();
    ASSERT_TRUE(m_agent->wait_for_log("Retrying after the connection changed")) << m_agent->log_text();
    EXPECT_FALSE(next_request("method=GET&path=/actions").is_null()) << m_agent->log_text();
    EXPECT_EQ(call("get_error_retry_seconds"), json(nullptr));
    EXPECT_FALSE(m_agent->logged("Retrying after the error")) << m_agent->log_text();
}

} // namespace
} // namespace larkspire
