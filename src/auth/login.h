// Signing in by device authorization (RFC 8628) with a PKCE proof (RFC 7636, S256), completed in the main
// window: the backend's verification page, carrying the device code, is loaded there while the agent polls the
// token endpoint. The login screen starts it (start_login) and shows its progress (get_login_status). Hiding
// the main window cancels it (cancel_login in auth_state.h). Log lines go to larkspire_app_lib::auth.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/token.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire::auth {

// The wait before each poll of the token endpoint, from the moment the page has been asked to load. The
// endpoint's `interval` isn't used; its "slow_down" lengthens this and every later wait by slow_down_step.
inline constexpr std::chrono::seconds poll_interval { 1 };
inline constexpr std::chrono::seconds slow_down_step { 5 };

// Body of the command start_login, run at once: clears the last error, marks a sign-in running, advances
// `login_counter` (an older sign-in ends at its next poll) and starts the sign-in task; replies null.
nlohmann::ordered_json start_login(AppHandle const&);

// Body of the command get_login_status, run at once: {"isRunning", "error" (left out when none),
// "isConnectionFailure"}.
nlohmann::ordered_json get_login_status(AppHandle const&);

// One sign-in, number n of `login_counter`: the token; none when it ended without one (rejected, expired or
// cancelled); or the error that failed it.
boost::asio::awaitable<Result<std::optional<Token>>> login(AppHandle, std::uint64_t n);

// The sign-in task: the sign-in, once more after a proxy lookup that found a way to the backend when it failed
// to connect, then its outcome in AuthState and the main window. Only the sign-in whose number is still current
// changes the status or the screen.
boost::asio::awaitable<void> login_task(AppHandle, std::uint64_t n);

// "{host}/{user}": the `comp` parameter of the verification page.
std::string computer_parameter();

// The PKCE pair of one sign-in: the verifier from 32 secure random bytes and its S256 challenge, both Base64url
// without padding (43 characters).
struct Pkce {
    std::string verifier;
    std::string challenge;
};
Pkce make_pkce();
std::string pkce_challenge(std::string_view verifier);

// The URL with the query pairs appended after any query it has, each form-encoded; an error for text that isn't
// an absolute URL.
Result<std::string> with_query_pairs(std::string_view url, std::vector<std::pair<std::string, std::string>> const&);

} // namespace larkspire::auth
