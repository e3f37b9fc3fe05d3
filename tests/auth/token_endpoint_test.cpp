#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token_endpoint.h"
#include "base/encoding.h"
#include "http/backend.h"
#include "http/backend_test_fixture.h"

namespace larkspire::auth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::int64_t now_seconds = 1'750'000'000;

class TokenEndpoint : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        clock.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(now_seconds)));
    }
    TokenOutcome refresh(std::string const& refresh_token = "some-refresh-token",
        std::optional<http::TraceContext> const& parent = std::nullopt)
    {
        return request_token(
            app, { { "grant_type", "refresh_token" }, { "refresh_token", refresh_token } }, parent, clock);
    }
    // The request log's lines about the token endpoint, without their trace suffix.
    std::vector<std::string> endpoint_lines()
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.starts_with("POST oauth2/"))
                found.push_back(message.substr(0, message.find(" [traceId=")));
        }
        return found;
    }
    ManualClock clock;
};

TEST_F(TokenEndpoint, EveryAnswerBecomesOneOfThreeOutcomes)
{
    struct Case {
        std::string name;
        json script;
        std::string outcome; // "token", "oauth:{code}" or the failure's text
        std::optional<std::string> logged;
    };
    std::string const html = "<!DOCTYPE html><html><body><h1>502 Bad Gateway</h1></body></html>";
    std::vector<Case> const cases {
        { "pending sign-in", { { "status", 400 }, { "json", { { "error", "authorization_pending" } } } },
            "oauth:authorization_pending", std::nullopt },
        { "used refresh token", { { "status", 400 }, { "json", { { "error", "invalid_grant" } } } },
            "oauth:invalid_grant", std::nullopt },
        { "another code", { { "status", 400 }, { "json", { { "error", "slow_down" }, { "error_description", "x" } } } },
            "oauth:slow_down", "POST oauth2/token returned 400 Bad Request" },
        { "HTML from a gateway", { { "status", 502 }, { "html", html } },
            "The token endpoint returned 502 Bad Gateway: " + html, "POST oauth2/token returned 502 Bad Gateway" },
        { "an error that is no string", { { "status", 401 }, { "json", { { "error", 5 } } } },
            "The token endpoint returned 401 Unauthorized: {\"error\":5}",
            "POST oauth2/token returned 401 Unauthorized" },
        { "no refresh token", { { "json", { { "access_token", "a" }, { "expires_in", 60 } } } },
            "Failed to read the token response: missing field `refresh_token`", std::nullopt },
        { "a repeated field",
            { { "body", R"({"access_token":"a","refresh_token":"r","expires_in":1,"expires_in":2})" } },
            "Failed to read the token response: duplicate field `expires_in`", std::nullopt },
        { "HTML where JSON belongs", { { "html", html } }, "Failed to read the token response: parse error",
            std::nullopt },
        { "a negative lifetime",
            { { "json", { { "access_token", "a" }, { "refresh_token", "r" }, { "expires_in", -1 } } } },
            "Failed to read the token response: expires_in -1 is out of range", std::nullopt },
        { "a lifetime that overflows the expiry",
            { { "body", R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807})" } },
            "Failed to read the token response: expires_in 9223372036854775807 is out of range", std::nullopt },
        { "a dropped connection", { { "drop", true } }, "error sending request: Empty reply from server",
            "POST oauth2/token failed: error sending request: Empty reply from server" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        json script = row.script;
        script["path"] = "/oauth2/token";
        ASSERT_TRUE(backend->script(script));
        std::size_t const lines_before = endpoint_lines().size();

        TokenOutcome const outcome = refresh();
        if (auto const* error = std::get_if<OAuthError>(&outcome)) {
            EXPECT_EQ("oauth:" + error->text, row.outcome);
        } else if (auto const* failed = std::get_if<Error>(&outcome)) {
            EXPECT_TRUE(failed->message.starts_with(row.outcome)) << failed->message;
        } else {
            ADD_FAILURE() << "a token";
        }
        auto const lines = endpoint_lines();
        if (row.logged) {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back(), *row.logged);
        } else {
            EXPECT_EQ(lines.size(), lines_before);
        }
    }
    EXPECT_EQ(OAuthError::from_text("authorization_pending").code, OAuthError::Code::AuthorizationPending);
    EXPECT_EQ(OAuthError::from_text("invalid_grant").code, OAuthError::Code::InvalidGrant);
}

TEST_F(TokenEndpoint, ATokenRequestReachesTheEndpointOnceEvenWhenItsConnectionDies)
{
    // Warm connections that libcurl would reuse, and then send the request on again once a reused one turns
    // out to be closed: a device code or refresh token spent by the first would be refused to the second.
    for (int warm = 0; warm < 2; ++warm)
        (void)refresh();
    ASSERT_TRUE(backend->script({ { "path", "/oauth2/token" }, { "drop", true }, { "count", 2 } }));
    std::size_t const before = backend->requests("path=/oauth2/token")->size();
    auto const outcome = refresh();
    ASSERT_TRUE(std::holds_alternative<Error>(outcome));
    EXPECT_EQ(backend->requests("path=/oauth2/token")->size(), before + 1);
}

TEST_F(TokenEndpoint, ARefreshAtTheRealEndpointGivesTheTokenExpiringAfterItsLifetime)
{
    auto issued = backend->control("POST", "/tokens", json { { "expiresIn", 900 } });
    ASSERT_TRUE(issued) << issued.error().message;
    ASSERT_TRUE(backend->control("POST", "/tokens/next", json { { "expiresIn", 1234 } }));
    http::TraceContext const parent = http::TraceContext::create();

    TokenOutcome const outcome = refresh((*issued)["refreshToken"], parent);
    auto const* token = std::get_if<Token>(&outcome);
    ASSERT_NE(token, nullptr) << (std::holds_alternative<Error>(outcome) ? std::get<Error>(outcome).message
                                                                         : "OAuth error");
    EXPECT_EQ(token->expires, now_seconds + 1234);
    EXPECT_FALSE(token->access_token.empty());
    EXPECT_NE(token->refresh_token, (*issued)["refreshToken"]);

    auto records = backend->requests("path=/oauth2/token");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    auto const& record = records->front();
    EXPECT_EQ(record["body"],
        R"({"grant_type":"refresh_token","refresh_token":")" + std::string((*issued)["refreshToken"]) + "\"}");
    EXPECT_EQ(record["headers"]["content-type"], "application/json");
    std::string const traceparent = record["headers"]["traceparent"];
    EXPECT_TRUE(traceparent.starts_with("00-" + parent.trace_id + "-")) << traceparent;
    EXPECT_EQ(traceparent.find(parent.span_id), std::string::npos);
}

TEST_F(TokenEndpoint, BodiesListTheirKeysInByteOrderAndEveryRequestAuthenticatesAlike)
{
    ASSERT_TRUE(backend->script(
        { { "path", "/oauth2/token" }, { "json", { { "error", "authorization_pending" } } }, { "status", 400 } }));
    (void)request_token(app,
        { { "grant_type", "urn:ietf:params:oauth:grant-type:device_code" }, { "device_code", "DC" },
            { "code_verifier", "V" } },
        std::nullopt, clock);
    ASSERT_TRUE(revoke_token(app, Token { "access", "refresh", 0 }, std::nullopt));

    auto records = backend->requests("path=/oauth2/*");
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0]["body"],
        R"({"code_verifier":"V","device_code":"DC","grant_type":"urn:ietf:params:oauth:grant-type:device_code"})");
    EXPECT_EQ((*records)[1]["body"], R"({"token":"refresh"})");
    std::string const expected = "Basic " + base64_encode(http::backend()->client_id + ":");
    EXPECT_EQ((*records)[0]["headers"]["authorization"], expected);
    EXPECT_EQ((*records)[1]["headers"]["authorization"], expected);
}

TEST_F(TokenEndpoint, RevocationEndsTheSignInAndReportsRefusals)
{
    auto issued = backend->control("POST", "/tokens", json::object());
    ASSERT_TRUE(issued) << issued.error().message;
    auto revoked = revoke_token(app, Token { (*issued)["accessToken"], (*issued)["refreshToken"], 0 }, std::nullopt);
    ASSERT_TRUE(revoked) << revoked.error().message;
    auto tokens = backend->control("GET", "/tokens");
    ASSERT_TRUE(tokens);
    for (auto const& token : (*tokens)["tokens"])
        EXPECT_EQ(token["state"], "revoked") << token.dump();
    EXPECT_TRUE(endpoint_lines().empty());

    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/oauth2/revoke" }, { "status", 500 }, { "body", "oops" } },
        { { "path", "/oauth2/revoke" }, { "status", 202 } },
    })));
    auto refused = revoke_token(app, Token { "a", "r", 0 }, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The revocation endpoint returned 500 Internal Server Error");
    EXPECT_EQ(endpoint_lines(),
        std::vector<std::string> {
            "POST oauth2/revoke failed: The revocation endpoint returned 500 Internal Server Error" });
    EXPECT_TRUE(revoke_token(app, Token { "a", "r", 0 }, std::nullopt)); // Only 4xx and 5xx answers are refusals.
}

} // namespace
} // namespace larkspire::auth
