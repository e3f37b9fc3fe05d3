// The managed record of the sign-in, one per process: the current token; the sign-in's running flag, error and
// connection-failure flag; the error screen's details, connection-failure flag and time of the automatic retry;
// the flag that the credential store hangs; and the generation counters and one-permit semaphores that keep
// sign-ins, refreshes, resumes and retries from overlapping.
//
// Counters are generations: a task records the value it started under and later compares it with the current
// one to learn whether a newer action (another sign-in, a log-out, another resume, another retry) took over.
// They only grow. Each lock guards its own field alone and is held only to copy or change it: never two at
// once, never across a wait, a sleep or a call out. Atomics are sequentially consistent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "auth/permit.h"
#include "auth/token.h"
#include "base/app_handle.h"

namespace larkspire::auth {

// The error of a caller that finds no current token.
inline constexpr std::string_view not_logged_in_text = "Not logged in";
std::unexpected<Error> not_logged_in();

// Orders the calls on the stored token, so that a log-out's delete and a store can't overtake each other
// (token_store.cpp).
struct CredentialLane {
    std::mutex calls;             // Held by a blocking job around its one credential call.
    std::uint64_t last_store = 0; // Order number of the last store that succeeded; guarded by `calls`.
    std::mutex order;             // Never held across a call or a wait.
    std::uint64_t stores = 0;     // Order numbers handed out to stores; guarded by `order`.
};

class AuthState {
public:
    AuthState() = default;
    AuthState(AuthState const&) = delete;
    AuthState& operator=(AuthState const&) = delete;

    // token_slot: a copy of the current token, none when nobody is signed in. Any thread.
    std::optional<Token> current_token() const;
    bool is_logged_in() const;
    // Makes the token current (the token's life; the cloud sign-in).
    void set_token(Token);
    // Makes the token current unless `logout_counter` has moved past `logout_generation`; the check and the
    // change are one step against logout_local's take. Gives whether it was made current.
    bool set_token_unless_logged_out(Token, std::uint64_t logout_generation);
    // Leaves no token current and gives the one that was.
    std::optional<Token> take_token();

    // login_error: the details text of the last sign-in's failure.
    std::optional<std::string> login_error() const;
    void set_login_error(std::optional<std::string>);

    // error_details: the error screen's details text.
    std::optional<std::string> error_details() const;
    void set_error_details(std::optional<std::string>);

    // retry_at: wall-clock time of the error screen's automatic retry; none when no retry is pending.
    std::optional<std::chrono::system_clock::time_point> retry_at() const;
    void set_retry_at(std::optional<std::chrono::system_clock::time_point>);

    Permit refresh_permit; // Taken without waiting by the refresh.
    Permit resume_permit;  // Taken without waiting by the resume; waited for by the retry after a connection change.

    std::atomic<std::uint64_t> login_counter { 0 };  // Advanced by start_login and by hiding the main window.
    std::atomic<std::uint64_t> logout_counter { 0 }; // Advanced by logout_local before it takes the token.
    std::atomic<std::uint64_t> resume_counter { 0 }; // Advanced by resume_inner.
    std::atomic<std::uint64_t> retry_counter { 0 };  // Advanced by handle_error, resume_auth, a connection change.
    std::atomic<bool> login_running { false };
    std::atomic<bool> login_connection_failure { false };
    std::atomic<bool> error_connection_failure { false };
    std::atomic<bool> store_unresponsive { false }; // The credential store didn't answer within its time.

    CredentialLane credential_lane;

private:
    mutable std::mutex m_token_mutex;
    std::optional<Token> m_token;
    mutable std::mutex m_login_error_mutex;
    std::optional<std::string> m_login_error;
    mutable std::mutex m_error_details_mutex;
    std::optional<std::string> m_error_details;
    mutable std::mutex m_retry_at_mutex;
    std::optional<std::chrono::system_clock::time_point> m_retry_at;
};

// Cancels a running sign-in, for windows::hide_main_window: clears `login_running` and, when it was set,
// advances `login_counter` so that the sign-in ends at its next poll. Gives whether one was running; the caller
// then shows the login screen. Exactly one of several callers sees true for one sign-in.
bool cancel_login(AuthState&);

} // namespace larkspire::auth
