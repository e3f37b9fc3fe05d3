// The token's life: making a token current, its scheduled refresh and the refresh on request, resuming the
// stored token, and log-out. Log lines go to larkspire_app_lib::auth. Everything here runs on the task runtime
// except logout and logout_local (the event loop, from the menu) and apply_token (any thread); none holds a
// lock across a wait. In cloud mode the token is neither resumed nor refreshed.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "auth/token.h"
#include "base/app_handle.h"
#include "http/trace.h"

namespace larkspire::auth {

// A refresh starts this long before the token expires; a resumed token with no more left is refreshed at once.
inline constexpr std::chrono::seconds refresh_margin { 30 };
// The scheduled refresh wakes at least this often, so a task whose token was replaced ends soon.
inline constexpr std::chrono::seconds longest_refresh_sleep { 60 };
// How long after a resume the window may still show the start screen (or the error screen without a retry).
inline constexpr std::chrono::seconds resume_watch_delay { 20 };
// How often a refreshed token that couldn't be stored is stored again.
inline constexpr std::chrono::seconds store_retry_interval { 60 };

// Makes the token current, starts its scheduled refresh, rebuilds the menus and reconnects the backend
// connection, which then reads it. Stores nothing.
void apply_token(AppHandle const&, Token);

// A new sign-in's token: stored, made current, the actions page opened. When it can't be stored the error
// screen says "Failed to store the new token" and the previous token, if any, stays current.
boost::asio::awaitable<void> use_new_token(AppHandle, Token);

// Refreshes the current token at the token endpoint, continuing the caller's trace when given. At most one
// runs: another caller logs "Another refresh is running" and returns. The outcomes: the new token in use; a
// rejected refresh token (invalid_grant) signs out to the login screen; other failures show the error screen.
boost::asio::awaitable<void> refresh_token(AppHandle, std::optional<http::TraceContext> trace);

// Starts refresh_token as a task and returns at once. Any thread (the backend connection and the execution's
// requests on HTTP 401).
void spawn_refresh(AppHandle const&, std::optional<http::TraceContext> trace);

// Resumes the stored token: the actions page, the login screen or the error screen. At most one runs: another
// caller logs "Another resume is running" and returns.
boost::asio::awaitable<void> resume(AppHandle);
// The resume's work, for a caller that holds `resume_permit`.
boost::asio::awaitable<void> resume_inner(AppHandle);

// Body of the command resume_auth (a task; the reply is null): cancels a pending automatic retry, starts a
// proxy lookup for the user when the error screen shows a connection failure, and resumes.
boost::asio::awaitable<void> resume_auth(AppHandle);

// The menu item log_out, on the event loop: refused while an execution runs or waits, with the dialog "Uitloggen
// kan niet tijdens een uitvoering. Stop eerst de uitvoering."; otherwise stops the execution, signs out, deletes
// the backend's cookies, shows the login screen and revokes the token in the background.
void logout(AppHandle const&);

// Forgets the token here: advances `logout_counter` first (so that a refresh in flight sees it), takes the
// current token, deletes the stored one in the background, rebuilds the menus and disconnects the backend
// connection. Gives the token that was current. When the stored token can't be deleted the user is told that
// the log-out is incomplete, and the settings record "logoutPending" keeps it from being resumed until a later
// delete succeeds.
std::optional<Token> logout_local(AppHandle const&);

} // namespace larkspire::auth
