// The backend's OAuth token and revocation endpoints, for the sign-in (device-code grant) and the refresh
// (refresh-token grant). The agent is a public client: HTTP Basic with its client id and an empty password.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "auth/token.h"
#include "base/app_handle.h"
#include "base/clock.h"
#include "base/result.h"
#include "http/client.h"
#include "http/trace.h"

namespace larkspire::auth {

// The `error` code of a refused token request; two codes matter to the callers, the rest keep their text.
struct OAuthError {
    enum class Code { AuthorizationPending, InvalidGrant, Other };
    Code code = Code::Other;
    std::string text; // The code as the endpoint sent it; also its display.

    static OAuthError from_text(std::string);
    friend bool operator==(OAuthError const&, OAuthError const&) = default;
};

// A token (2xx with a token response), the endpoint's OAuth error (another status with an error response),
// or a failure (everything else).
using TokenOutcome = std::variant<Token, OAuthError, Error>;

// Token lifetimes beyond this are refused as the answer of a broken endpoint.
inline constexpr std::int64_t max_token_lifetime_seconds = 10LL * 366 * 24 * 60 * 60;

// Sets `Authorization: Basic base64("{client id}:")`; the same value for every request of the process.
http::Request& client_authentication(http::Request&);

// POST "{base}/oauth2/token" with `fields` as a JSON object (keys in byte order), the client authentication
// and a trace continuing `parent`. `expires` is the clock's time when the answer is read plus `expires_in`.
// Logs request failures and refusals (but not "authorization_pending" and "invalid_grant"). Blocks.
TokenOutcome request_token(AppHandle const&, std::map<std::string, std::string> const& fields,
    std::optional<http::TraceContext> const& parent, Clock const& clock = SystemClock::instance());

// request_token on the runtime's pool for blocking work, with the services' clock.
boost::asio::awaitable<TokenOutcome> ask_token_endpoint(
    AppHandle app, std::map<std::string, std::string> fields, std::optional<http::TraceContext> parent);

// POST "{base}/oauth2/revoke" with the token's refresh token. A transport failure or a 4xx/5xx answer is
// logged and returned; any other answer is success. Blocks.
Result<> revoke_token(AppHandle const&, Token const&, std::optional<http::TraceContext> const& parent);

} // namespace larkspire::auth
