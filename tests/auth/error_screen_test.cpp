#include "auth/error_screen.h"

#include <gtest/gtest.h>

#include "auth/token_endpoint.h"
#include "auth/token_life.h"
#include "auth_fixture.h"
#include "http/clients.h"
#include "logs/log_fixture.h"

namespace larkspire::auth::test {
namespace {

using nlohmann::json;

TEST(RetrySeconds, RoundUpAnyPartOfASecondAndStopAtZero)
{
    auto const now = std::chrono::system_clock::time_point(std::chrono::seconds(1'767'268'800));
    struct Case {
        std::chrono::system_clock::duration ahead;
        std::int64_t seconds;
    };
    Case const cases[] = { { 200ms, 1 }, { 5s, 5 }, { 5s + 100ns, 6 }, { 0s, 0 }, { -500ms, 0 }, { 59'999ms, 60 } };
    for (auto const& [ahead, seconds] : cases) {
        SCOPED_TRACE(fmt::format("{} ns ahead", std::chrono::nanoseconds(ahead).count()));
        EXPECT_EQ(retry_seconds(now + ahead, now), seconds);
    }
    EXPECT_EQ(retry_seconds(std::nullopt, now), std::nullopt);
}

class ErrorScreen : public AuthTest {
protected:
    // The details text for `text` at the test's time, without a stored identity.
    std::string details_of(std::string_view text, std::string_view computer, std::string_view time)
    {
        auto const& build = build_settings();
        return fmt::format("{}\n\n{} {} (commit {}) linux\nComputer: {}\nTime: {}", text, build.product_name,
            build.version, build.commit.substr(0, 7), computer, time);
    }
};

TEST_F(ErrorScreen, TheDetailsNameTheComputerAndTheLocalTimeWithItsOffset)
{
    m_clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(1'767'268'800))); // 2026-01-01
    handle_error(app, "Failed to refresh the token", Error { "boom" });
    EXPECT_EQ(state().error_details(),
        details_of("Failed to refresh the token: boom", "unknown", "2026-01-01 12:00:00 +00:00"));
    EXPECT_EQ(get_error_details(app),
        json(details_of("Failed to refresh the token: boom", "unknown", "2026-01-01 12:00:00 +00:00")));

    settings::save_identity(settings_store(), settings::Identity { "c-1", "Desk 7", {}, {}, "o-1", "Org" });
    for (auto const& [zone, time] : { std::pair { "IST-5:30", "2026-01-01 17:30:00 +05:30" },
             std::pair { "NST3:30", "2026-01-01 08:30:00 -03:30" } }) {
        SCOPED_TRACE(zone);
        logs::test::set_time_zone(zone);
        EXPECT_EQ(error_details(app, "x"), details_of("x", "Desk 7 (c-1)", time));
    }
    logs::test::set_time_zone("UTC");
}

TEST_F(ErrorScreen, OnlyTheLastErrorsRetryRunsAndResumeAuthCancelsIt)
{
    handle_error(app, "First", Error { "one" });
    EXPECT_TRUE(window.seen().screen == Screen::Error);
    EXPECT_EQ(get_error_retry_seconds(app), json(60));
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    m_clock.advance(30s);
    EXPECT_EQ(get_error_retry_seconds(app), json(30));
    handle_error(app, "Second", Error { "two" });
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; }));
    m_clock.advance(30s);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; })); // The first retry ended without resuming.
    EXPECT_TRUE(logged("Retrying after the error").empty());
    m_clock.advance(30s);
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.screen == Screen::Login; }));
    EXPECT_EQ(logged("Retrying after the error").size(), 1u);
    EXPECT_EQ(get_error_retry_seconds(app), json(nullptr));
    // The retry's resume shows the login screen a moment before it lets go of the permit; a resume_auth in that
    // moment would be turned away as "Another resume is running".
    ASSERT_TRUE(eventually([&] { return state().resume_permit.try_take().has_value(); }));

    // resume_auth resumes at once; the retry it cancels later does nothing.
    handle_error(app, "Third", Error { "three" });
    run(resume_auth(app));
    EXPECT_EQ(get_error_retry_seconds(app), json(nullptr));
    EXPECT_TRUE(window.wait_until([](auto const& seen) { return seen.screen == Screen::Login; }));
    // The two resumes' watches and the third error's retry; the watches end on the login screen.
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 3; }));
    int const checks = window.seen().screen_checks;
    m_clock.advance(20s);
    // The newer watch looks for the start and the error screen; the screen may change only once it has looked.
    ASSERT_TRUE(window.wait_until([&](auto const& seen) { return seen.screen_checks >= checks + 2; }));
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
    window.set_screen(Screen::Error);
    m_clock.advance(40s);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 0; }));
    EXPECT_EQ(logged("Retrying after the error").size(), 1u);
}

TEST_F(ErrorScreen, ResumeAuthLooksForAProxyOnlyAfterAConnectionFailureOnTheErrorScreen)
{
    state().error_connection_failure = true;
    window.set_screen(Screen::Login);
    run(resume_auth(app));
    EXPECT_EQ(calls().spawned_proxy_lookups, 0);
    window.set_screen(Screen::Error);
    run(resume_auth(app));
    EXPECT_EQ(calls().spawned_proxy_lookups, 1);
    state().error_connection_failure = false;
    window.set_screen(Screen::Error);
    run(resume_auth(app));
    EXPECT_EQ(calls().spawned_proxy_lookups, 1);
}

TEST_F(ErrorScreen, AConnectionChangeRetriesBehindARunningResumeAndOnlyOnTheErrorScreen)
{
    {
        auto const resuming = state().resume_permit.try_take();
        ASSERT_TRUE(resuming);
        handle_error(app, "Failed", Error { "x" });
        retry_after_connection_change(app);
        std::this_thread::sleep_for(50ms); // It waits for the permit: nothing may happen meanwhile.
        EXPECT_TRUE(logged("Retrying after the connection changed").empty());
    }
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.screen == Screen::Login; }));
    EXPECT_EQ(logged("Retrying after the connection changed").size(), 1u);
    EXPECT_EQ(state().retry_at(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return state().resume_permit.try_take().has_value(); }));

    // On the actions page, and in cloud mode, it does nothing.
    window.set_screen(std::nullopt);
    retry_after_connection_change(app);
    std::this_thread::sleep_for(50ms);
    cloud = true;
    window.set_screen(Screen::Error);
    retry_after_connection_change(app);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(logged("Retrying after the connection changed").size(), 1u);
    EXPECT_TRUE(eventually([&] { return state().resume_permit.try_take().has_value(); }));
}

TEST_F(ErrorScreen, OnlyAFailureToConnectCountsAsAConnectionFailure)
{
    http::Backend closed = *http::backend();
    closed.base_url = "https://localhost:1";
    auto token_request = [&] {
        return request_token(
            app, { { "grant_type", "refresh_token" }, { "refresh_token", "r" } }, std::nullopt, m_clock);
    };
    auto error_of = [](TokenOutcome const& outcome) {
        auto const* error = std::get_if<Error>(&outcome);
        return error ? *error : Error { "not an error" };
    };

    ASSERT_TRUE(
        backend->script({ { "path", "/oauth2/token" }, { "status", 500 }, { "body", "Failed to connect to x" } }));
    Error const server_error = error_of(token_request());
    ASSERT_TRUE(backend->script({ { "path", "/oauth2/token" }, { "drop", true } }));
    Error const dropped = error_of(token_request());
    ASSERT_TRUE(backend->script({ { "path", "/oauth2/token" }, { "delayMs", 30'000 } }));
    Error const unanswered = error_of(token_request());
    ASSERT_TRUE(backend->control("POST", "/link/behaviour", json { { "silentAfterAccept", true } }));
    Error const no_handshake = error_of(token_request());
    ASSERT_TRUE(backend->control("POST", "/link/behaviour", json { { "silentAfterAccept", false } }));
    http::set_backend(closed);
    Error const refused = error_of(token_request());
    closed.base_url = "https://nowhere.invalid";
    http::set_backend(closed);
    Error const unresolved = error_of(token_request());
    ASSERT_TRUE(backend->use());
    closed = *http::backend();
    closed.backend_pin = std::string(64, '0');
    http::set_backend(closed);
    Error const unpinned = error_of(token_request());
    ASSERT_TRUE(backend->use());

    struct Case {
        std::string name;
        Error error;
        bool connection_failure;
    };
    std::vector<Case> const cases {
        { "a refused connection", refused, true },
        { "an unknown host", unresolved, true },
        { "a key that isn't pinned", unpinned, true },
        { "the same under a context", Error { "Failed to refresh the token: " + refused.message }, true },
        { "a 500 answer", server_error, false },
        { "a dropped reply", dropped, false },
        { "a TLS handshake that never ends", no_handshake, true },
        { "an answer that never comes", unanswered, false },
        { "a body that isn't a token", Error { "Failed to read the token response: parse error" }, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name + ": " + row.error.message);
        EXPECT_EQ(is_connection_failure(row.error), row.connection_failure);
    }

    handle_error(app, "Failed to refresh the token", refused);
    EXPECT_EQ(is_error_connection_failure(app), json(true));
    handle_error(app, "Failed to refresh the token", server_error);
    EXPECT_EQ(is_error_connection_failure(app), json(false));
}

} // namespace
} // namespace larkspire::auth::test
