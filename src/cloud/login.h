// The cloud computer's sign-in: the instance identity document and its signature from the cloud provider's
// metadata service, exchanged at the backend for an access token that lives only in memory. The token is never
// refreshed, so the sign-in runs again before it expires.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sleeper.h"
#include "http/client.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::cloud {

// The backend's answer: an object (other members ignored) or an array of the two values in this order.
struct CloudToken {
    std::string access_token;
    std::int64_t expires_in = 0; // Seconds.
    friend bool operator==(CloudToken const&, CloudToken const&) = default;
};

constexpr auto json_record(json::Tag<CloudToken>)
{
    return json::record<CloudToken>("CloudToken", json::required("accessToken", &CloudToken::access_token),
        json::required("expiresIn", &CloudToken::expires_in));
}

inline constexpr std::string_view token_request_name = "POST computerapp/cloud/token";
// The base address of the metadata service's paths, below its origin.
inline constexpr std::string_view metadata_prefix = "/latest";
inline constexpr auto metadata_timeout = std::chrono::seconds(2);
inline constexpr auto backend_timeout = std::chrono::seconds(40);
// 408 means the backend has not assigned this instance yet: asked again after this, with the same attempt number.
inline constexpr auto not_assigned_delay = std::chrono::seconds(1);
// The sign-in runs again this long before the token expires (at half its lifetime when that is shorter).
inline constexpr auto renewal_margin = std::chrono::seconds(300);
inline constexpr auto shortest_renewal = std::chrono::seconds(15);

// What a sign-in does when it succeeds, through the shell, in this order. Each returns at once.
struct SignInSteps {
    // Makes the token current under the lock of the sign-in's state: no refresh token; `expires` in Unix seconds.
    std::function<void(std::string access_token, std::int64_t expires)> replace_token
        = [](std::string, std::int64_t) {};
    std::function<void()> update_menu = [] {};
    // Connects to the backend again, with the new token.
    std::function<void()> reconnect = [] {};
    std::function<void()> request_log_upload = [] {};
};

// Borrowed parts outlive the sign-in's task.
struct LoginServices {
    Runtime& runtime;
    SignInSteps steps;
    // The backend's client (proxy, pins, user agent) with a total time limit of backend_timeout. Blocks.
    std::function<Result<http::Client>()> backend_client;
    std::string backend_url;  // https origin without a trailing slash
    std::string metadata_url; // The metadata service's origin (plain HTTP); never through a proxy.
    Clock const& clock = SystemClock::instance();
    Sleeper& sleeper = timer_sleeper(); // Measures the steady time of `clock`.
};

// Sends the request; a transport failure, a status of 400 or more or a body that can't be read is an error
// (for a status: "HTTP status client error (404 Not Found) for url (…)"). Blocks.
Result<std::string> fetch_body(http::Client const&, http::Request const&);

// One attempt: the metadata token, the document, the signature, the backend's answer. Blocks.
struct NotAssigned { };
using AttemptOutcome = std::variant<CloudToken, NotAssigned, Error>;
AttemptOutcome attempt_login(LoginServices const&);

// Back-off after failed attempt n (from 1): min(2^n, 15) s.
std::chrono::seconds retry_delay(std::int64_t attempt);
// How long after a sign-in the next one runs, for a token that lives `expires_in` seconds.
std::chrono::seconds renewal_delay(std::int64_t expires_in);

// Attempts until one succeeds, then the success steps; gives the token's lifetime in seconds. Runs on the runtime.
boost::asio::awaitable<std::int64_t> login(LoginServices const&);
// login, then again before each token expires, until the runtime stops; `signed_in` is told after the first.
boost::asio::awaitable<void> stay_signed_in(LoginServices const&, std::function<void()> signed_in);

} // namespace larkspire::cloud
