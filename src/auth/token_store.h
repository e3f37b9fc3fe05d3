// The stored token: the credential account "auth_token" under the application identifier, reached on the
// runtime's pool for blocking work with a 30 s watchdog, and the settings record that a log-out's delete is
// still owed.
//
// A call that the store doesn't answer within 30 s fails with "The credential store didn't respond within 30
// seconds" and sets `store_unresponsive`; while it is set every call fails at once with "The credential store
// still doesn't respond", so a hanging store ties up only the calls already running. When the late call ends,
// "The credential store responds again" clears the flag. Calls on the stored token run one at a time, in the
// store, so that a log-out's delete and a later store can't overtake each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/token.h"
#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire::auth {

inline constexpr std::chrono::seconds credential_store_time_limit { 30 };

// Stores the token's stored form. On the task runtime.
boost::asio::awaitable<Result<>> store_token(AppHandle, Token);

// The same, unless a log-out came after `logout_generation` (a value of `logout_counter`): then nothing is
// stored and the result is false. A store that goes ahead also settles a log-out's pending delete.
boost::asio::awaitable<Result<bool>> store_token_unless_logged_out(AppHandle, Token, std::uint64_t logout_generation);

// The stored token, or none when nothing is stored; a text that isn't a token fails with the JSON error.
boost::asio::awaitable<Result<std::optional<Token>>> read_stored_token(AppHandle);

// What a log-out must know to delete the stored token later: that nothing newer was stored by then. Takes
// only a short lock, never the store's: callable on the event loop.
struct DeleteTicket {
    std::uint64_t stores = 0; // Stores numbered so far.
};
// Advances `logout_counter` and gives the ticket, in one step against stores that check for a log-out.
DeleteTicket advance_logout_counter(AppHandle const&);
// A ticket for now, for a delete that no log-out asked for just now (a resume settling a pending one).
DeleteTicket delete_ticket(AppHandle const&);

// Deletes the stored token (nothing stored is no error), unless a store came after the ticket was taken: the
// token stored then belongs to a newer sign-in. Records the debt (logout_pending) until the delete succeeds.
boost::asio::awaitable<Result<>> delete_stored_token(AppHandle, DeleteTicket);

// The asynchronous operations run to their end from synchronous code, which waits for them. Never on the
// runtime's own threads. The read form gives only whether a token is stored.
Result<> store_token_blocking(AppHandle const&, Token const&);
Result<bool> read_stored_token_blocking(AppHandle const&);

// The settings record "logoutPending": a log-out whose delete of the stored token hasn't succeeded yet. While
// it is set the stored token is never resumed. A store of a token clears it. Without a settings store it is
// never set.
inline constexpr std::string_view logout_pending_key = "logoutPending";
bool logout_pending(AppHandle const&);
void set_logout_pending(AppHandle const&, bool pending);

} // namespace larkspire::auth
