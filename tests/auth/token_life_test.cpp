#include "auth/token_life.h"

#include <fstream>

#include <gtest/gtest.h>

#include "auth/authorized_request.h"
#include "auth/error_screen.h"
#include "auth/token_store.h"
#include "auth_fixture.h"
#include "base/encoding.h"

namespace larkspire::auth::test {
namespace {

using Operation = larkspire::test::FakeCredentials::Operation;
using nlohmann::json;

class TokenLife : public AuthTest {
protected:
    // A refresh of a stored, current token that the endpoint answers with a new token after `delay`.
    std::future<void> start_slow_refresh(Token const& token, std::chrono::milliseconds delay)
    {
        store(token);
        state().set_token(token);
        EXPECT_TRUE(backend->script({ { "path", "/oauth2/token" }, { "delayMs", delay.count() },
            { "json",
                { { "access_token", "new-access" }, { "refresh_token", "new-refresh" }, { "expires_in", 3600 } } } }));
        return start(refresh_token(app, std::nullopt));
    }
    void store(Token const& token) { credentials.put(service(), "auth_token", stored_form(token)); }
    bool shown(Screen screen) { return window.seen().screen == screen; }
    // The record in settings.json as another start would read it.
    json pending_record()
    {
        std::ifstream file(settings_store().path());
        return json::parse(file, nullptr, false).value("logoutPending", json());
    }
};

TEST_F(TokenLife, AResumedTokenWithMoreThan30SecondsLeftIsAppliedElseMadeCurrentAndRefreshed)
{
    for (std::int64_t const left : { 31, 30, -100 }) {
        SCOPED_TRACE(fmt::format("{} s left", left));
        (void)state().take_token();
        ASSERT_TRUE(backend->control("DELETE", "/requests"));
        Calls const before = calls();
        int const pages_before = window.seen().actions_pages;
        Token resumed = issued_token(std::chrono::seconds(std::max<std::int64_t>(left, 1)));
        resumed.expires = now_seconds() + left;
        store(resumed);

        run(resume(app));

        auto const refreshes = requests_to("/oauth2/token");
        EXPECT_EQ(window.seen().actions_pages, pages_before + 1);
        if (left > 30) {
            EXPECT_EQ(state().current_token(), resumed);
            EXPECT_TRUE(refreshes.empty());
            EXPECT_EQ(calls().reconnects, before.reconnects + 1);
        } else {
            ASSERT_EQ(refreshes.size(), 1u);
            EXPECT_EQ(json::parse(std::string(refreshes[0]["body"]))["refresh_token"], resumed.refresh_token);
            auto const current = state().current_token();
            ASSERT_TRUE(current);
            EXPECT_NE(current->access_token, resumed.access_token);
            EXPECT_EQ(stored_token_text(), stored_form(*current));
            EXPECT_EQ(calls().reconnects, before.reconnects + 1); // Only the refreshed token's.
        }
    }
}

TEST_F(TokenLife, ResumingTheCurrentTokenOnlyOpensTheActionsPage)
{
    Token const token = issued_token();
    store(token);
    state().set_token(token);
    run(resume(app));
    EXPECT_EQ(calls().reconnects, 0);
    EXPECT_EQ(calls().menu_updates, 0);
    EXPECT_EQ(window.seen().actions_pages, 1);
}

TEST_F(TokenLife, ASecondResumeOrRefreshWhileOneRunsGivesUp)
{
    store(issued_token());
    credentials.hold();
    auto first = start(resume(app));
    ASSERT_TRUE(credentials.wait_for_held_calls(1, 10s));
    run(resume(app));
    EXPECT_EQ(logged("Another resume is running").size(), 1u);
    credentials.release();
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);

    // The refresh holds its permit from its first store on.
    credentials.hold();
    auto refreshing = start(refresh_token(app, std::nullopt));
    ASSERT_TRUE(credentials.wait_for_held_calls(1, 10s));
    run(refresh_token(app, std::nullopt));
    EXPECT_EQ(logged("Another refresh is running").size(), 1u);
    credentials.release();
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(requests_to("/oauth2/token").size(), 1u);
}

TEST_F(TokenLife, ALogOutWhileTheRefreshIsAtTheEndpointRevokesTheNewTokenAndKeepsNothing)
{
    Token const token = issued_token();
    auto refreshing = start_slow_refresh(token, 500ms);
    ASSERT_TRUE(backend->wait_for_requests("path=/oauth2/token", 1, 10s));

    logout(app);
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    auto const revoked = backend->wait_for_requests("path=/oauth2/revoke", 2, 10s);
    ASSERT_TRUE(revoked);
    std::vector<std::string> tokens;
    for (auto const& request : *revoked)
        tokens.push_back(json::parse(std::string(request["body"]))["token"]);
    std::ranges::sort(tokens);
    EXPECT_EQ(tokens, (std::vector<std::string> { "new-refresh", token.refresh_token }));
    EXPECT_EQ(state().current_token(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return !stored_token_text(); }));
    EXPECT_EQ(logged("Logged out during the refresh, the new token is revoked").size(), 1u);
    EXPECT_TRUE(shown(Screen::Login));
    EXPECT_EQ(calls().execution_stops, 1);
}

TEST_F(TokenLife, ALogOutWhileTheResumeReadsTheStoreStands)
{
    // Say the error screen's retry resumes while the keyring waits to be unlocked, and the user logs out.
    for (std::int64_t const left : { 3600, 10 }) {
        SCOPED_TRACE(fmt::format("{} s left", left));
        ASSERT_TRUE(backend->control("DELETE", "/requests"));
        Token token = issued_token();
        token.expires = now_seconds() + left;
        store(token);
        state().set_token(token);
        int const pages = window.seen().actions_pages;
        credentials.hold();
        auto resuming = start(resume(app));
        ASSERT_TRUE(credentials.wait_for_held_calls(1, 10s));
        logout(app);
        credentials.release();
        ASSERT_EQ(resuming.wait_for(10s), std::future_status::ready);

        EXPECT_EQ(state().current_token(), std::nullopt);
        EXPECT_TRUE(shown(Screen::Login));
        EXPECT_EQ(window.seen().actions_pages, pages);
        EXPECT_TRUE(eventually([&] { return !stored_token_text() && !logout_pending(app); }));
        EXPECT_TRUE(requests_to("/oauth2/token").empty());
    }
    EXPECT_EQ(logged("Logged out during the resume, the stored token isn't used").size(), 2u);
}

TEST_F(TokenLife, AResumeOnAHangingStoreShowsTheErrorScreenAndARetryAfterTheStoreAnswersResumes)
{
    auto first_line = [&] {
        auto const details = state().error_details().value_or("");
        return details.substr(0, details.find('\n'));
    };
    // Steps the clock to the next wake-up of the error screen's retry: the resume's watch wakes first, finds
    // the retry pending and ends.
    auto to_the_retry = [&] {
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; })); // The watch and the retry.
        int const checks = window.seen().screen_checks;
        m_clock.advance(20s);
        // The watch has looked at the screen before the clock moves on to the retry, which ends its wait.
        ASSERT_TRUE(window.wait_until([&](auto const& seen) { return seen.screen_checks >= checks + 2; }));
        ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; }));
        state().set_error_details(std::nullopt);
        m_clock.advance(40s);
    };
    Token const token = issued_token();
    store(token);
    credentials.hold();
    auto resuming = start(resume_auth(app));
    ASSERT_TRUE(credentials.wait_for_held_calls(1, 10s));
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; })); // The store's watchdog.
    m_clock.advance(29s);
    EXPECT_EQ(resuming.wait_for(50ms), std::future_status::timeout);
    m_clock.advance(1s);
    ASSERT_EQ(resuming.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(first_line(), "Failed to read the stored token: The credential store didn't respond within 30 seconds");
    EXPECT_TRUE(shown(Screen::Error));

    // While the store hangs, the retry fails at once without another call waiting in the store.
    to_the_retry();
    ASSERT_TRUE(eventually([&] { return state().error_details().has_value(); }));
    EXPECT_EQ(first_line(), "Failed to read the stored token: The credential store still doesn't respond");
    EXPECT_FALSE(credentials.wait_for_held_calls(2, 50ms));

    credentials.release();
    ASSERT_TRUE(eventually([&] { return !state().store_unresponsive; }));
    to_the_retry();
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.actions_pages == 1; }));
    EXPECT_EQ(state().current_token(), token);
    EXPECT_EQ(logged("The credential store responds again").size(), 1u);
    EXPECT_EQ(logged("Retrying after the error").size(), 2u);
}

TEST_F(TokenLife, ARejectedRefreshTokenSignsOutWithoutRevokingOrTheErrorScreen)
{
    Token const token { "access", "unknown-refresh-token", now_seconds() + 3600 };
    store(token);
    state().set_token(token);
    run(refresh_token(app, std::nullopt));
    EXPECT_EQ(logged("The refresh token was rejected, logging out").size(), 1u);
    EXPECT_EQ(state().current_token(), std::nullopt);
    EXPECT_EQ(window.seen().shown, std::vector<Screen> { Screen::Login });
    EXPECT_EQ(window.seen().cookie_deletions, 1);
    EXPECT_EQ(calls().disconnects, 1);
    ASSERT_TRUE(eventually([&] { return !stored_token_text(); }));
    EXPECT_TRUE(requests_to("/oauth2/revoke").empty());
    EXPECT_EQ(state().error_details(), std::nullopt);
}

TEST_F(TokenLife, OtherRefreshFailuresShowTheErrorScreenAndKeepTheToken)
{
    struct Case {
        std::string name;
        json script;
        std::string details; // The first line of the details.
    };
    std::vector<Case> const cases {
        { "another OAuth error", { { "status", 400 }, { "json", { { "error", "temporarily_unavailable" } } } },
            "Failed to refresh the token: The backend refused to refresh the token: temporarily_unavailable" },
        { "a server error", { { "status", 500 }, { "body", "down" } },
            "Failed to refresh the token: The token endpoint returned 500 Internal Server Error: down" },
        { "garbage", { { "body", "{\"access_token\":1}" } },
            "Failed to refresh the token: Failed to read the token response: invalid type: integer `1`, expected a "
            "string" },
        { "a storm of server errors", { { "status", 503 }, { "body", "busy" }, { "count", -1 } },
            "Failed to refresh the token: The token endpoint returned 503 Service Unavailable: busy" },
        { "a refusal under another content type",
            { { "status", 400 }, { "body", R"({"error":"access_denied"})" },
                { "headers", { { "content-type", "text/html" } } } },
            "Failed to refresh the token: The backend refused to refresh the token: access_denied" },
        { "a token without its refresh token", { { "json", { { "access_token", "a" }, { "expires_in", 60 } } } },
            "Failed to refresh the token: Failed to read the token response: missing field `refresh_token`" },
        { "a lifetime of a thousand years",
            { { "json", { { "access_token", "a" }, { "refresh_token", "r" }, { "expires_in", 31'622'400'000LL } } } },
            "Failed to refresh the token: Failed to read the token response: expires_in 31622400000 is out of range" },
        { "a cut body",
            { { "json", { { "access_token", "a" }, { "refresh_token", "r" }, { "expires_in", 60 } } },
                { "truncateAfter", 20 } },
            "Failed to refresh the token: error reading response body: " },
        { "an answer that never comes", { { "delayMs", 60'000 } },
            "Failed to refresh the token: error sending request: Operation too slow" },
    };
    Token const token { "access", "refresh", now_seconds() + 3600 };
    state().set_token(token);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(answer_afresh("/oauth2/token", row.script));
        run(refresh_token(app, std::nullopt));
        auto const details = state().error_details();
        ASSERT_TRUE(details);
        EXPECT_TRUE(details->substr(0, details->find('\n')).starts_with(row.details)) << *details;
        EXPECT_FALSE(state().error_connection_failure);
        EXPECT_TRUE(shown(Screen::Error));
        EXPECT_EQ(state().current_token(), token);
        EXPECT_EQ(stored_token_text(), stored_form(token)); // The copy stored before the request, whole.
        EXPECT_EQ(requests_to("/oauth2/token").size(), 1u); // The retry comes from the error screen.
    }

    // Nothing is asked of the endpoint when the token can't be stored first.
    ASSERT_TRUE(backend->control("DELETE", "/requests"));
    credentials.fail(Operation::Write, { 5, "locked" });
    run(refresh_token(app, std::nullopt));
    EXPECT_TRUE(requests_to("/oauth2/token").empty());
    auto const details = state().error_details();
    ASSERT_TRUE(details);
    EXPECT_TRUE(
        details->starts_with("Can't store the token, so it isn't refreshed: Writing credential auth_token failed"))
        << *details;

    (void)state().take_token();
    run(refresh_token(app, std::nullopt));
    EXPECT_EQ(logged("No token to refresh, showing the login screen").size(), 1u);
    EXPECT_TRUE(shown(Screen::Login));
}

TEST_F(TokenLife, ARefreshedTokenThatCantBeStoredIsUsedAndStoredLater)
{
    Token const token = issued_token();
    auto refreshing = start_slow_refresh(token, 300ms);
    ASSERT_TRUE(backend->wait_for_requests("path=/oauth2/token", 1, 10s)); // The first store is done.
    credentials.fail(Operation::Write, { 5, "locked" });
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);

    auto const current = state().current_token();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->access_token, "new-access");
    EXPECT_EQ(calls().reconnects, 1);
    EXPECT_EQ(window.seen().actions_pages, 1);
    EXPECT_EQ(stored_token_text(), stored_form(token));
    EXPECT_EQ(logged("The refreshed token can't be stored, so it is used without being stored for now: ").size(), 1u);

    credentials.heal();
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; })); // The retry and the scheduled refresh.
    m_clock.advance(60s);
    ASSERT_TRUE(eventually([&] { return stored_token_text() == stored_form(*current); }));
    EXPECT_TRUE(eventually([&] { return logged("The refreshed token is stored now").size() == 1; }));
}

TEST_F(TokenLife, AScheduledRefreshRuns30SecondsBeforeExpiryOnlyForTheCurrentToken)
{
    Token const replaced = issued_token(100s);
    Token const current = issued_token(200s);
    apply_token(app, replaced);
    apply_token(app, current);
    EXPECT_EQ(calls().reconnects, 2);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; }));
    m_clock.advance(60s); // Both wake; the first has 10 s to go, the second sleeps another 60 s.
    ASSERT_TRUE(eventually([&] { return sleeper.asked().size() == 4 && sleeper.sleeping() == 2; }));
    m_clock.advance(10s);
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 1; })); // The replaced token's task ended.
    EXPECT_TRUE(requests_to("/oauth2/token").empty());

    m_clock.advance(50s);
    ASSERT_TRUE(eventually([&] { return sleeper.asked().size() == 5 && sleeper.sleeping() == 1; }));
    m_clock.advance(50s); // 30 s before the current token expires.
    auto const refreshed = backend->wait_for_requests("path=/oauth2/token", 1, 10s);
    ASSERT_TRUE(refreshed);
    ASSERT_EQ(refreshed->size(), 1u);
    EXPECT_EQ(json::parse(std::string((*refreshed)[0]["body"]))["refresh_token"], current.refresh_token);
    EXPECT_TRUE(eventually([&] { return state().current_token() && state().current_token() != current; }));
}

TEST_F(TokenLife, LogOutIsRefusedWhileAnExecutionRunsAndOtherwiseForgetsAndRevokes)
{
    Token const token = issued_token();
    store(token);
    state().set_token(token);
    busy = true;
    logout(app);
    EXPECT_EQ(calls().warnings,
        std::vector<std::string> { "Uitloggen kan niet tijdens een uitvoering. Stop eerst de uitvoering." });
    EXPECT_EQ(logged("Not logging out, because an execution runs or waits").size(), 1u);
    EXPECT_EQ(state().current_token(), token);
    EXPECT_EQ(calls().disconnects, 0);

    busy = false;
    logout(app);
    EXPECT_EQ(state().current_token(), std::nullopt);
    EXPECT_EQ(calls().disconnects, 1);
    EXPECT_EQ(calls().execution_stops, 1);
    EXPECT_EQ(window.seen().cookie_deletions, 1);
    EXPECT_TRUE(shown(Screen::Login));
    auto const revoked = backend->wait_for_requests("path=/oauth2/revoke", 1, 10s);
    ASSERT_TRUE(revoked);
    ASSERT_EQ(revoked->size(), 1u);
    EXPECT_EQ(json::parse(std::string((*revoked)[0]["body"]))["token"], token.refresh_token);
    ASSERT_TRUE(eventually([&] { return !stored_token_text() && !logout_pending(app); }));

    // Without a current token: the same, but nothing to revoke.
    store(token);
    logout(app);
    ASSERT_TRUE(eventually([&] { return !stored_token_text(); }));
    EXPECT_EQ(calls().disconnects, 2);
    EXPECT_EQ(requests_to("/oauth2/revoke").size(), 1u);
}

TEST_F(TokenLife, AFailedRevocationIsLoggedAndTheLogOutStandsAtOnce)
{
    struct Case {
        std::string name;
        json answer;                       // Of the revocation endpoint.
        std::optional<std::string> logged; // The start of the error, none when the revocation counts as done.
    };
    std::vector<Case> const cases {
        { "a storm of server errors", { { "status", 503 }, { "count", -1 } },
            "Failed to revoke the token: The revocation endpoint returned 503 Service Unavailable" },
        { "garbage with success", { { "bodyBase64", base64_encode(std::string_view("\xff\0\x01", 3)) } },
            std::nullopt },
        { "a dropped connection", { { "drop", true } },
            "Failed to revoke the token: error sending request: Empty reply" },
        { "an answer that never comes", { { "delayMs", 60'000 } },
            "Failed to revoke the token: error sending request: Operation too slow" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(answer_afresh("/oauth2/revoke", row.answer));
        std::size_t const errors = logged("Failed to revoke the token: ").size();
        Token const token = issued_token();
        store(token);
        state().set_token(token);

        logout(app);
        EXPECT_EQ(state().current_token(), std::nullopt);
        EXPECT_TRUE(shown(Screen::Login));
        ASSERT_TRUE(eventually([&] { return !stored_token_text(); }));
        ASSERT_TRUE(backend->wait_for_requests("path=/oauth2/revoke", 1, 10s));
        if (row.logged) {
            ASSERT_TRUE(eventually([&] { return logged("Failed to revoke the token: ").size() == errors + 1; }, 20s));
            EXPECT_TRUE(logged("Failed to revoke the token: ").back().starts_with(*row.logged))
                << logged("Failed to revoke the token: ").back();
        }
        EXPECT_EQ(requests_to("/oauth2/revoke").size(), 1u);
    }
    EXPECT_EQ(logged("Failed to revoke the token: ").size(), 3u);
    EXPECT_EQ(state().error_details(), std::nullopt);
}

TEST_F(TokenLife, ALogOutThatCantDeleteTheStoredTokenSaysSoAndTheNextResumeDeletesItFirst)
{
    Token const token = issued_token();
    store(token);
    state().set_token(token);
    credentials.fail(Operation::Remove, { 5, "locked" });
    logout(app);
    ASSERT_TRUE(eventually([&] { return !calls().warnings.empty(); }));
    EXPECT_EQ(calls().warnings[0],
        "Het uitloggen is niet helemaal gelukt: de opgeslagen aanmelding kon niet worden verwijderd. Dat wordt bij de "
        "volgende start opnieuw geprobeerd.");
    EXPECT_EQ(
        logged("Failed to delete the token: Deleting credential auth_token failed with error 5: locked").size(), 1u);
    EXPECT_EQ(pending_record(), json(true));
    EXPECT_EQ(stored_token_text(), stored_form(token));

    // The stored token is never resumed while the delete is owed.
    run(resume(app));
    EXPECT_EQ(state().current_token(), std::nullopt);
    EXPECT_TRUE(shown(Screen::Login));
    EXPECT_EQ(window.seen().actions_pages, 0);
    EXPECT_TRUE(logout_pending(app));

    credentials.heal();
    run(resume(app));
    EXPECT_EQ(stored_token_text(), std::nullopt);
    EXPECT_FALSE(logout_pending(app));
    EXPECT_EQ(pending_record(), json(false));
    EXPECT_TRUE(shown(Screen::Login));
}

TEST_F(TokenLife, TheResumeWatchReportsAWindowLeftOnTheStartScreen)
{
    store(issued_token());
    window.set_screen(Screen::Start);
    run(resume(app));
    window.set_screen(Screen::Start);                                 // The actions page never loaded.
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 2; })); // The watch and the scheduled refresh.
    m_clock.advance(20s);
    ASSERT_TRUE(eventually([&] { return state().error_details().has_value(); }));
    auto const details = *state().error_details();
    EXPECT_EQ(details.substr(0, details.find('\n')),
        fmt::format("The resumed login left the window waiting: The window still showed the start screen 20 seconds "
                    "after the login was resumed. The actions page of {} may have failed to load in the window.",
            backend->origin()));

    // A newer resume takes the watch over.
    ASSERT_TRUE(backend->control("DELETE", "/requests"));
    window.set_screen(Screen::Start);
    state().set_error_details(std::nullopt);
    run(resume(app));
    run(resume(app));
    window.set_screen(Screen::Start);
    // Two watches, the scheduled refresh and the error screen's retry.
    ASSERT_TRUE(eventually([&] { return sleeper.sleeping() == 4; }));
    m_clock.advance(20s);
    ASSERT_TRUE(eventually([&] { return state().error_details().has_value(); }));
    EXPECT_EQ(logged("Showing the error screen. The resumed login left the window waiting").size(), 2u);
}

TEST_F(TokenLife, AnAuthorizedRequestCarriesTheCurrentAccessTokenOrFailsNotLoggedIn)
{
    auto const nobody = authorized_request(state(), "GET", backend->url("localhost", "/api/v1/x"));
    ASSERT_FALSE(nobody);
    EXPECT_EQ(nobody.error().message, "Not logged in");

    state().set_token(Token { "the-access-token", "r", now_seconds() + 60 });
    auto const request = authorized_request(state(), "POST", backend->url("localhost", "/api/v1/x"));
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->headers, (http::Headers { { "Authorization", "Bearer the-access-token" } }));
}

TEST_F(TokenLife, InCloudModeNothingIsResumedOrRefreshed)
{
    cloud = true;
    store(issued_token());
    state().set_retry_at(m_clock.system_now() + 10s);
    run(resume_auth(app));
    EXPECT_EQ(state().retry_at(), std::nullopt);
    EXPECT_EQ(logged("A cloud computer doesn't resume the login").size(), 1u);
    EXPECT_EQ(window.seen().shown, std::vector<Screen> {});
    run(refresh_token(app, std::nullopt));
    EXPECT_EQ(logged("A cloud computer's token isn't refreshed").size(), 1u);
    EXPECT_TRUE(requests_to("/oauth2/token").empty());
}

} // namespace
} // namespace larkspire::auth::test
