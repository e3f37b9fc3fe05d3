#include "auth/login.h"

#include <limits>
#include <regex>

#include <gtest/gtest.h>

#include "auth/token_life.h"
#include "auth_fixture.h"
#include "base/encoding.h"
#include "platform/computer.h"

namespace larkspire::auth::test {
namespace {

using nlohmann::json;

TEST(Pkce, TheChallengeIsTheS256OfTheVerifierAndBothAre43Base64UrlCharacters)
{
    // RFC 7636, appendix B.
    EXPECT_EQ(
        pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    auto const first = make_pkce();
    auto const second = make_pkce();
    EXPECT_NE(first.verifier, second.verifier);
    for (auto const& text : { first.verifier, first.challenge }) {
        EXPECT_EQ(text.size(), 43u);
        EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
    }
    EXPECT_EQ(first.challenge, pkce_challenge(first.verifier));
}

TEST(VerificationPage, QueryPairsGoAfterTheQueryItHasFormEncoded)
{
    std::vector<std::pair<std::string, std::string>> const pairs { { "comp", "pc-1/jan de vries" },
        { "computerId", "c&1" } };
    EXPECT_EQ(with_query_pairs("https://h.test/device?user_code=AB-CD", pairs),
        "https://h.test/device?user_code=AB-CD&comp=pc-1%2Fjan+de+vries&computerId=c%261");
    EXPECT_EQ(with_query_pairs("https://h.test/device#top", pairs),
        "https://h.test/device?comp=pc-1%2Fjan+de+vries&computerId=c%261#top");
    auto const bad = with_query_pairs("/device?user_code=1", pairs);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("Failed to read the verification page's address: "))
        << bad.error().message;
}

class Login : public AuthTest {
protected:
    // From here on each of the sign-in's polling waits moves the clock to its end, so the sign-in polls fast and
    // its deadlines count only the time it waits, however slowly the machine answers. The longer waits of the
    // token's life and of the credential store's time limit (20 s and more) stand still, as they would in the few
    // seconds a sign-in takes.
    void tick() { sleeper.jump_sleeps_up_to(15s); }
    void stop_ticking() { sleeper.jump_sleeps_up_to(0s); }
    // As the bridge sends it: a text that isn't UTF-8 (a broken answer quoted in an error) gets U+FFFD.
    json status() { return json::parse(larkspire::json::dump(get_login_status(app))); }
    void auto_approve() { ASSERT_TRUE(backend->control("POST", "/config", json { { "autoApproveMs", 0 } })); }
    bool page_loaded()
    {
        return window.wait_until([](auto const& seen) { return !seen.loaded.empty(); });
    }
    bool login_screen_shown()
    {
        return window.wait_until([](auto const& seen) { return std::ranges::count(seen.shown, Screen::Login) > 0; });
    }
    // Starts a sign-in from the start screen and waits until it has ended on the login screen; gives its status.
    json failed_sign_in()
    {
        window.set_screen(Screen::Start);
        start_login(app);
        EXPECT_TRUE(window.wait_until([](auto const& seen) { return seen.screen == Screen::Login; }));
        EXPECT_TRUE(eventually([&] { return !state().login_running; }));
        return status();
    }
    json pending() const
    {
        return { { "path", "/oauth2/token" }, { "status", 400 }, { "json", { { "error", "authorization_pending" } } } };
    }
};

TEST_F(Login, PendingTwiceThenATokenStoresItAndOpensTheActionsPage)
{
    auto_approve();
    ASSERT_TRUE(backend->script(json::array({ pending(), pending() })));
    EXPECT_EQ(start_login(app), nlohmann::ordered_json(nullptr));
    EXPECT_EQ(status()["isRunning"], true);
    tick();
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.actions_pages == 1; }));
    stop_ticking();

    EXPECT_EQ(status(), (json { { "isRunning", false }, { "isConnectionFailure", false } }));
    auto const token = state().current_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(stored_token_text(), stored_form(*token));
    EXPECT_EQ(calls().reconnects, 1);
    EXPECT_EQ(logged("Logged in").size(), 1u);

    auto const authorize = requests_to("/oauth2/device_authorize");
    ASSERT_EQ(authorize.size(), 1u);
    std::string const path = authorize[0]["path"];
    EXPECT_TRUE(
        path.starts_with(fmt::format("/oauth2/device_authorize?client_id={}&code_challenge_method=S256&code_challenge=",
            http::backend()->client_id)))
        << path;
    auto const polls = requests_to("/oauth2/token");
    ASSERT_EQ(polls.size(), 3u);
    std::string const trace_id = std::string(authorize[0]["headers"]["traceparent"]).substr(3, 32);
    for (auto const& poll : polls) {
        auto const body = json::parse(std::string(poll["body"]));
        EXPECT_EQ(body["grant_type"], "urn:ietf:params:oauth:grant-type:device_code");
        EXPECT_EQ(std::string(poll["headers"]["traceparent"]).substr(3, 32), trace_id); // One trace per sign-in.
    }
}

TEST_F(Login, ANewerSignInOrHidingTheWindowCancelsTheRunningOne)
{
    start_login(app);
    start_login(app);
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.loaded.size() == 2; }));
    tick();
    ASSERT_TRUE(eventually([&] { return logged("Login cancelled").size() == 1; }));
    EXPECT_EQ(status()["isRunning"], true); // The second runs on.
    ASSERT_TRUE(backend->wait_for_requests("path=/oauth2/token", 2, 10s));

    EXPECT_TRUE(cancel_login(state()));
    EXPECT_FALSE(cancel_login(state()));
    ASSERT_TRUE(eventually([&] { return logged("Login cancelled").size() == 2; }));
    EXPECT_EQ(status(), (json { { "isRunning", false }, { "isConnectionFailure", false } }));
    EXPECT_EQ(window.seen().shown, std::vector<Screen> {}); // The canceller shows the login screen.
    EXPECT_EQ(state().current_token(), std::nullopt);
}

TEST_F(Login, ASignInThatCantReachTheBackendReportsAConnectionFailureAndTriesAgainAfterAFoundProxy)
{
    http::Backend closed = *http::backend();
    closed.base_url = "https://localhost:1";
    http::set_backend(closed);
    for (auto const found : { proxy::LookupResult::Nothing, proxy::LookupResult::Reachable }) {
        SCOPED_TRACE(found == proxy::LookupResult::Nothing ? "nothing found" : "the backend is reachable");
        lookup_result = found;
        int const lookups = calls().proxy_lookups;
        auto const now = failed_sign_in();
        EXPECT_EQ(now["isRunning"], false);
        EXPECT_EQ(now["isConnectionFailure"], true);
        auto const first_error = logged("Error logging in: ");
        ASSERT_FALSE(first_error.empty());
        std::string const text = first_error.back().substr(std::string_view("Error logging in: ").size());
        EXPECT_TRUE(text.starts_with("error sending request: Failed to connect to ")) << text;
        std::string const error = now["error"];
        // The same failure; libcurl's text holds the time the attempt took ("after 0 ms"), which differs.
        auto const untimed = [](std::string const& text) {
            return std::regex_replace(text, std::regex("after [0-9]+ ms"), "after … ms");
        };
        EXPECT_EQ(untimed(error.substr(0, error.find('\n'))), untimed(text));
        EXPECT_EQ(calls().proxy_lookups, lookups + 1);
    }
    EXPECT_EQ(logged("Error logging in again after the proxy lookup: ").size(), 1u);
    EXPECT_EQ(logged("GET oauth2/device_authorize failed: error sending request: ").size(), 3u);
}

TEST_F(Login, FailuresBeforeThePollEndOnTheLoginScreenWithTheirError)
{
    std::string const unpinned_page = backend->url(http::test::unpinned_host, "/device?user_code=AB");
    auto authorization = [](json page, json expires_in) {
        return json { { "json",
            { { "device_code", "d" }, { "verification_uri_complete", page }, { "expires_in", expires_in } } } };
    };
    struct Case {
        std::string name;
        std::optional<json> answer; // Of the device authorization; none: the backend's own.
        bool failing_load;
        std::string error; // The start of the first line of `error`.
        bool connection_failure;
    };
    std::vector<Case> const cases {
        { "a server error", json { { "status", 500 }, { "body", "no" } }, false,
            "The device authorization endpoint returned 500 Internal Server Error", false },
        { "a storm of server errors", json { { "status", 503 }, { "count", -1 } }, false,
            "The device authorization endpoint returned 503 Service Unavailable", false },
        { "HTML", json { { "html", true } }, false, "Failed to read the device authorization: parse error", false },
        { "bytes", json { { "bodyBase64", base64_encode(std::string_view("\xff\xfe\0{\"device_code\"", 16)) } }, false,
            "Failed to read the device authorization: parse error", false },
        { "lists a hundred thousand deep", json { { "body", std::string(100'000, '[') + std::string(100'000, ']') } },
            false, "Failed to read the device authorization: arrays and objects nested more than", false },
        { "a list", json { { "json", json::array({ "device_code" }) } }, false,
            "Failed to read the device authorization: invalid length 1, expected struct DeviceAuthorization", false },
        { "a missing member", json { { "json", { { "device_code", "d" }, { "expires_in", 5 } } } }, false,
            "Failed to read the device authorization: missing field `verification_uri_complete`", false },
        { "a lifetime as text", authorization(backend->url("localhost", "/device"), "300"), false,
            "Failed to read the device authorization: invalid type: string \"300\"", false },
        { "a lifetime beyond any integer", authorization(backend->url("localhost", "/device"), 1e30), false,
            "Failed to read the device authorization: invalid type: floating point", false },
        { "a cut body", json { { "json", authorization("x", 5)["json"] }, { "truncateAfter", 10 } }, false,
            "error reading response body: transfer closed with", false },
        { "a body beyond the limit", json { { "hugeBytes", 33 * 1024 * 1024 } }, false,
            "error reading response body: the body is larger than", false },
        { "a dropped connection", json { { "drop", true } }, false, "error sending request: Empty reply from server",
            false },
        { "an answer that never comes", json { { "delayMs", 60'000 } }, false, "error sending request: Operation",
            false },
        { "no URL", authorization("device", 5), false, "Failed to read the verification page's address: ", false },
        { "a page over plain HTTP", authorization(fmt::format("http://localhost:{}/device", backend->port()), 5), false,
            "error sending request: the URL scheme isn't allowed", false },
        { "an unpinned page", authorization(unpinned_page, 5), false,
            "error sending request: unpinned.localhost isn't pinned", true },
        { "no main window", std::nullopt, true, "No main window", false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        if (row.answer)
            ASSERT_TRUE(answer_afresh("/oauth2/device_authorize", *row.answer));
        else
            ASSERT_TRUE(backend->control("DELETE", "/scripts") && backend->control("DELETE", "/requests"));
        window.failing_loads = row.failing_load;
        int const lookups = calls().proxy_lookups;
        auto const now = failed_sign_in();
        std::string const error = now.value("error", "");
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        EXPECT_EQ(now["isConnectionFailure"], row.connection_failure);
        EXPECT_EQ(calls().proxy_lookups, lookups + (row.connection_failure ? 1 : 0));
        EXPECT_EQ(requests_to("/oauth2/device_authorize").size(), 1u); // Nothing is retried.
        EXPECT_TRUE(requests_to("/oauth2/token").empty());
    }
    EXPECT_EQ(
        logged(
            "GET oauth2/device_authorize failed: The device authorization endpoint returned 500 Internal Server Error")
            .size(),
        1u);
    EXPECT_TRUE(window.seen().loaded.empty());
    EXPECT_EQ(stored_token_text(), std::nullopt);
    EXPECT_EQ(state().current_token(), std::nullopt);
}

TEST_F(Login, ABrokenTokenAnswerWhilePollingEndsTheSignInWithItsErrorAndStoresNothing)
{
    struct Case {
        std::string name;
        json answer;       // Of the token endpoint.
        std::string error; // The start of the first line of `error`.
    };
    std::vector<Case> const cases {
        { "bytes", { { "bodyBase64", base64_encode(std::string_view("\x89PNG\r\n\x1a\n\0\0", 10)) } },
            "Failed to read the token response: parse error" },
        { "a gateway's page", { { "status", 502 }, { "html", true } },
            "The token endpoint returned 502 Bad Gateway: <!DOCTYPE html>" },
        { "a storm of server errors", { { "status", 503 }, { "count", -1 } },
            "The token endpoint returned 503 Service Unavailable: " },
        { "a token without its refresh token", { { "json", { { "access_token", "a" }, { "expires_in", 60 } } } },
            "Failed to read the token response: missing field `refresh_token`" },
        { "a lifetime of a thousand years",
            { { "json", { { "access_token", "a" }, { "refresh_token", "r" }, { "expires_in", 31'622'400'000LL } } } },
            "Failed to read the token response: expires_in 31622400000 is out of range" },
        { "a dropped connection", { { "drop", true } }, "error sending request: Empty reply from server" },
    };
    tick();
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(answer_afresh("/oauth2/token", row.answer));
        auto const now = failed_sign_in();
        std::string const error = now.value("error", "");
        EXPECT_TRUE(error.starts_with(row.error)) << error;
        EXPECT_EQ(now["isConnectionFailure"], false);
        EXPECT_EQ(requests_to("/oauth2/token").size(), 1u);
    }
    EXPECT_EQ(calls().proxy_lookups, 0);
    EXPECT_EQ(stored_token_text(), std::nullopt);
    EXPECT_EQ(state().current_token(), std::nullopt);
    EXPECT_EQ(window.seen().actions_pages, 0);
}

TEST_F(Login, TheDeviceCodesLifetimeIsTakenWithinBounds)
{
    // Scripted device codes are unknown to the token endpoint, so a sign-in that polls ends rejected.
    for (std::int64_t const lifetime : { std::numeric_limits<std::int64_t>::max(), std::int64_t { -5 } }) {
        SCOPED_TRACE(lifetime);
        ASSERT_TRUE(backend->control("DELETE", "/requests"));
        // As text: the backend's JavaScript numbers would round the largest integer.
        ASSERT_TRUE(backend->script({ { "path", "/oauth2/device_authorize" },
            { "body",
                fmt::format(R"({{"device_code":"d","verification_uri_complete":"{}","expires_in":{}}})",
                    backend->url("localhost", "/device"), lifetime) },
            { "headers", { { "content-type", "application/json" } } } }));
        std::size_t const pages = window.seen().loaded.size();
        window.set_screen(Screen::Start);
        start_login(app);
        ASSERT_TRUE(window.wait_until([&](auto const& seen) { return seen.loaded.size() == pages + 1; }));
        tick();
        ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.screen == Screen::Login; }));
        stop_ticking();
        EXPECT_EQ(requests_to("/oauth2/token").size(), lifetime > 0 ? 1u : 0u);
    }
    EXPECT_EQ(logged("Login rejected: invalid_grant").size(), 1u);
    EXPECT_EQ(logged("Login expired").size(), 1u);
}

TEST_F(Login, TheVerificationPageGetsTheComputerAfterItsOwnQuery)
{
    std::string const host = platform::host_name();
    std::string const user = platform::user_name();
    std::string_view const plain = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._";
    ASSERT_EQ((host + user).find_first_not_of(plain), std::string::npos)
        << "the expected text below assumes plain names";
    EXPECT_EQ(computer_parameter(), host + "/" + user);
    settings::save_identity(settings_store(), settings::Identity { "c-1", "Desk", {}, {}, "o", "Org" });

    start_login(app);
    ASSERT_TRUE(page_loaded());
    auto const codes = backend->control("GET", "/device-codes");
    ASSERT_TRUE(codes);
    std::string const user_code = (*codes)["deviceCodes"][0]["userCode"];
    EXPECT_EQ(window.seen().loaded[0],
        fmt::format("{}/device?user_code={}&comp={}%2F{}&computerId=c-1", backend->origin(), user_code, host, user));
    cancel_login(state());
}

TEST_F(Login, ADeviceCodeWithoutLifetimeExpiresAtTheFirstPollWithoutAskingForTheToken)
{
    ASSERT_TRUE(backend->control("POST", "/config", json { { "deviceCodeExpiresIn", 0 } }));
    start_login(app);
    ASSERT_TRUE(page_loaded());
    tick();
    ASSERT_TRUE(login_screen_shown());
    EXPECT_EQ(logged("Login expired").size(), 1u);
    EXPECT_TRUE(requests_to("/oauth2/token").empty());
    EXPECT_EQ(status(), (json { { "isRunning", false }, { "isConnectionFailure", false } }));
}

TEST_F(Login, SlowDownLengthensThisAndEveryLaterWaitByFiveSecondsAndPollingGoesOn)
{
    auto_approve();
    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/oauth2/token" }, { "status", 400 }, { "json", { { "error", "slow_down" } } } },
        pending(),
    })));
    start_login(app);
    tick();
    ASSERT_TRUE(window.wait_until([](auto const& seen) { return seen.actions_pages == 1; }));
    stop_ticking();
    auto const asked = sleeper.asked();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(std::vector(asked.begin(), asked.begin() + 3),
        (std::vector<std::chrono::steady_clock::duration> { 1s, 6s, 6s }));
    EXPECT_EQ(requests_to("/oauth2/token").size(), 3u);
    EXPECT_TRUE(logged("Login rejected").empty());

    // Any other refusal ends the sign-in.
    ASSERT_TRUE(backend->script(
        { { "path", "/oauth2/token" }, { "status", 400 }, { "json", { { "error", "access_denied" } } } }));
    window.set_screen(Screen::Start);
    start_login(app);
    tick();
    ASSERT_TRUE(login_screen_shown());
    EXPECT_EQ(logged("Login rejected: access_denied").size(), 1u);
    EXPECT_EQ(status(), (json { { "isRunning", false }, { "isConnectionFailure", false } }));
}

} // namespace
} // namespace larkspire::auth::test
