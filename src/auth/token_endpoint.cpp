#include "auth/token_endpoint.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "auth/services.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/runtime.h"
#include "base/try.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"

namespace larkspire::auth {

namespace {

struct TokenResponse {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires_in = 0;
};

constexpr auto json_record(json::Tag<TokenResponse>)
{
    return json::record<TokenResponse>("TokenResponse", json::required("access_token", &TokenResponse::access_token),
        json::required("refresh_token", &TokenResponse::refresh_token),
        json::required("expires_in", &TokenResponse::expires_in));
}

struct ErrorResponse {
    OAuthError error;
};

} // namespace
} // namespace larkspire::auth

namespace larkspire::json {

template <> struct Reader<auth::OAuthError> {
    static Result<auth::OAuthError> read(Json& value, ReadContext const& context)
    {
        return auth::OAuthError::from_text(TRY(Reader<std::string>::read(value, context)));
    }
};

} // namespace larkspire::json

namespace larkspire::auth {

namespace {

constexpr auto json_record(json::Tag<ErrorResponse>)
{
    return json::record<ErrorResponse>("ErrorResponse", json::required("error", &ErrorResponse::error));
}

std::string const token_request_name = "POST oauth2/token";
std::string const revoke_request_name = "POST oauth2/revoke";

http::Request json_post(
    std::string_view path, Json const& body, std::optional<http::TraceContext> const& parent, http::TraceContext& trace)
{
    auto request = http::Request::post(
        fmt::format("{}/{}", http::backend()->base_url, path), json::dump(body), "application/json");
    client_authentication(request);
    // A device code and a refresh token serve once: a resent request would be refused and lose the answer.
    request.fresh_connection = true;
    trace = http::new_trace(request, parent);
    return request;
}

Result<Token> read_token(std::string_view body, Clock const& clock)
{
    auto response = TRY(context(json::read_text<TokenResponse>(body), "read the token response"));
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    // A negative or absurd lifetime comes from a broken endpoint; an expiry that overflows would be no expiry.
    if (response.expires_in < 0 || response.expires_in > max_token_lifetime_seconds
        || now > std::numeric_limits<std::int64_t>::max() - response.expires_in)
        return failure("read the token response", fmt::format("expires_in {} is out of range", response.expires_in));
    return Token { std::move(response.access_token), std::move(response.refresh_token), now + response.expires_in };
}

} // namespace

OAuthError OAuthError::from_text(std::string text)
{
    Code code = text == "authorization_pending" ? Code::AuthorizationPending
        : text == "invalid_grant"               ? Code::InvalidGrant
                                                : Code::Other;
    return OAuthError { code, std::move(text) };
}

http::Request& client_authentication(http::Request& request)
{
    // The client id is a constant of the build, so the value is the same for every request.
    request.set_header("Authorization", "Basic " + base64_encode(http::backend()->client_id + ":", Base64::Standard));
    return request;
}

TokenOutcome request_token(AppHandle const& app, std::map<std::string, std::string> const& fields,
    std::optional<http::TraceContext> const& parent, Clock const& clock)
{
    auto client = http::client(app);
    if (!client)
        return std::move(client).error();
    Json body = Json::object();
    for (auto const& [name, value] : fields)
        body[name] = value;
    http::TraceContext trace;
    auto const request = json_post("oauth2/token", body, parent, trace);

    auto response = client->send(request);
    if (!response) {
        http::log_failed(token_request_name, response.error(), trace);
        return std::move(response).error();
    }
    if (response->success()) {
        auto token = read_token(response->body, clock);
        if (!token)
            return std::move(token).error();
        return std::move(*token);
    }

    auto refusal = json::read_text<ErrorResponse>(response->body);
    if (!refusal || refusal->error.code == OAuthError::Code::Other)
        http::log_returned(token_request_name, response->status, trace);
    if (!refusal) {
        return Error { fmt::format(
            "The token endpoint returned {}: {}", http::status_text(response->status), response->body) };
    }
    return std::move(refusal->error);
}

boost::asio::awaitable<TokenOutcome> ask_token_endpoint(
    AppHandle app, std::map<std::string, std::string> fields, std::optional<http::TraceContext> parent)
{
    AuthServices* wired = services(app, "ask the token endpoint");
    if (!wired) {
        Error unwired { "The sign-in isn't set up" };
        co_return unwired;
    }
    auto job = [app, fields = std::move(fields), parent = std::move(parent), &clock = wired->clock] {
        return request_token(app, fields, parent, clock);
    };
    co_return co_await wired->runtime.run_blocking(std::move(job));
}

Result<> revoke_token(AppHandle const& app, Token const& token, std::optional<http::TraceContext> const& parent)
{
    auto client = TRY(http::client(app));
    http::TraceContext trace;
    auto const request = json_post("oauth2/revoke", Json { { "token", token.refresh_token } }, parent, trace);
    auto response = client.send(request);
    if (response && response->status >= 400 && response->status <= 599) {
        response = larkspire::error_text(
            fmt::format("The revocation endpoint returned {}", http::status_text(response->status)));
    }
    if (!response) {
        http::log_failed(revoke_request_name, response.error(), trace);
        return std::unexpected(std::move(response).error());
    }
    return {};
}

} // namespace larkspire::auth
