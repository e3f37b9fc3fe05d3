#include "auth/token_life.h"

// g++ 12 warns falsely that a coroutine frame is freed by a mismatched operator delete (Asio's frame allocator
// declares both, and inlining sees only one of them; GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <string>

#include <fmt/format.h>

#include "auth/auth_state.h"
#include "auth/error_screen.h"
#include "auth/services.h"
#include "auth/token_endpoint.h"
#include "auth/token_store.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "http/backend.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"

namespace larkspire::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::auth";

asio::awaitable<void> revoke(AppHandle app, Token token)
{
    AuthServices* wired = services(app, "revoke the token");
    if (!wired)
        co_return;
    auto job = [app, token = std::move(token)] { return revoke_token(app, token, std::nullopt); };
    auto revoked = co_await wired->runtime.run_blocking(std::move(job));
    if (!revoked)
        LOG_ERROR(log_target, "Failed to revoke the token: {}", revoked.error().message);
}

asio::awaitable<void> revoke_refreshed_token(AppHandle app, Token token)
{
    LOG_INFO(log_target, "Logged out during the refresh, the new token is revoked");
    co_await revoke(std::move(app), std::move(token));
}

asio::awaitable<void> refresh_before_expiry(AppHandle app, Token token)
{
    AuthServices* wired = services(app, "refresh the token before it expires");
    if (!wired)
        co_return;
    for (;;) {
        std::int64_t const left = seconds_left(token, wired->clock.system_now());
        if (left <= refresh_margin.count())
            break;
        std::int64_t const remaining = left - refresh_margin.count();
        co_await wired->sleeper.sleep_for(
            std::chrono::seconds(std::min<std::int64_t>(remaining, longest_refresh_sleep.count())));
    }
    // A task whose token was replaced or logged out ends here without refreshing.
    auto const current = app.state<AuthState>().current_token();
    if (current && current->expires == token.expires)
        co_await refresh_token(app, std::nullopt);
}

// What follows a token that was made current: its scheduled refresh, the menus, and the backend connection,
// which reconnects with it. The refresh task starts after the token is current: one whose token is already due
// would otherwise find the previous token current and end without refreshing.
void follow_new_token(AppHandle const& app, AuthServices& wired, Token token)
{
    wired.runtime.spawn(refresh_before_expiry(app, std::move(token)));
    wired.neighbours.update_menu(app);
    wired.neighbours.reconnect(app);
}

// Makes the token current unless a log-out came after `logout_generation`; gives whether it did.
bool apply_token_unless_logged_out(
    AppHandle const& app, AuthServices& wired, Token token, std::uint64_t logout_generation)
{
    if (!app.state<AuthState>().set_token_unless_logged_out(token, logout_generation))
        return false;
    follow_new_token(app, wired, std::move(token));
    return true;
}

// Stores a refreshed token that is in use without being stored, until it is stored or no longer current.
asio::awaitable<void> store_again(AppHandle app, Token token, std::uint64_t logout_generation)
{
    AuthServices* wired = services(app, "store the refreshed token");
    if (!wired)
        co_return;
    for (;;) {
        co_await wired->sleeper.sleep_for(store_retry_interval);
        if (app.state<AuthState>().current_token() != token)
            co_return;
        auto stored = co_await store_token_unless_logged_out(app, token, logout_generation);
        if (stored) {
            if (*stored)
                LOG_INFO(log_target, "The refreshed token is stored now");
            co_return;
        }
        LOG_DEBUG(log_target, "The refreshed token still can't be stored: {}", stored.error().message);
    }
}

// The backend may already have spent the old refresh token, so a refreshed token that can't be stored is used
// all the same, and stored later.
asio::awaitable<void> use_refreshed_token(
    AppHandle app, AuthServices& wired, Token token, std::uint64_t logout_generation)
{
    auto stored = co_await store_token_unless_logged_out(app, token, logout_generation);
    if (stored && !*stored) {
        co_await revoke_refreshed_token(app, std::move(token));
        co_return;
    }
    if (!stored) {
        LOG_WARNING(log_target, "The refreshed token can't be stored, so it is used without being stored for now: {}",
            stored.error().message);
    }
    if (!apply_token_unless_logged_out(app, wired, token, logout_generation)) {
        co_await revoke_refreshed_token(app, std::move(token));
        co_return;
    }
    if (!stored)
        wired.runtime.spawn(store_again(app, token, logout_generation));
    co_await wired.main_window.open_actions_page();
}

asio::awaitable<void> watch_resumed_login(AppHandle app, std::uint64_t resume_generation)
{
    AuthServices* wired = services(app, "watch the resumed login");
    if (!wired)
        co_return;
    co_await wired->sleeper.sleep_for(resume_watch_delay);
    auto& state = app.state<AuthState>();
    if (state.resume_counter != resume_generation)
        co_return; // A newer resume watches instead.
    std::optional<Screen> stuck;
    if (wired->main_window.shows_screen(Screen::Start))
        stuck = Screen::Start;
    else if (wired->main_window.shows_screen(Screen::Error) && !state.retry_at())
        stuck = Screen::Error;
    if (!stuck)
        co_return;
    handle_error(app, "The resumed login left the window waiting",
        Error { fmt::format("The window still showed the {} screen {} seconds after the login was resumed. The "
                            "actions page of {} may have failed to load in the window.",
            route(*stuck), resume_watch_delay.count(), http::backend()->base_url) });
}

asio::awaitable<void> delete_at_logout(AppHandle app, DeleteTicket ticket)
{
    auto deleted = co_await delete_stored_token(app, ticket);
    if (deleted)
        co_return;
    LOG_ERROR(log_target, "Failed to delete the token: {}", deleted.error().message);
    if (AuthServices* wired = services(app, "report the unfinished log-out")) {
        wired->neighbours.show_warning(app,
            "Het uitloggen is niet helemaal gelukt: de opgeslagen aanmelding kon niet worden verwijderd. Dat wordt "
            "bij de volgende start opnieuw geprobeerd.");
    }
}

asio::awaitable<void> show_login_after_pending_logout(AppHandle app, AuthServices& wired)
{
    LOG_INFO(log_target, "A log-out didn't delete the stored token yet, deleting it first");
    auto deleted = co_await delete_stored_token(app, delete_ticket(app));
    if (!deleted)
        LOG_ERROR(log_target, "Failed to delete the token: {}", deleted.error().message);
    LOG_INFO(log_target, "Not logged in");
    wired.main_window.show_screen(Screen::Login);
}

} // namespace

void apply_token(AppHandle const& app, Token token)
{
    AuthServices* wired = services(app, "apply the token");
    if (!wired)
        return;
    app.state<AuthState>().set_token(token);
    follow_new_token(app, *wired, std::move(token));
}

asio::awaitable<void> use_new_token(AppHandle app, Token token)
{
    AuthServices* wired = services(app, "use the new token");
    if (!wired)
        co_return;
    auto stored = co_await store_token(app, token);
    if (!stored) {
        handle_error(app, "Failed to store the new token", stored.error());
        co_return;
    }
    apply_token(app, std::move(token));
    co_await wired->main_window.open_actions_page();
}

asio::awaitable<void> refresh_token(AppHandle app, std::optional<http::TraceContext> trace)
{
    AuthServices* wired = services(app, "refresh the token");
    if (!wired)
        co_return;
    if (wired->neighbours.cloud_mode()) {
        LOG_WARNING(log_target, "A cloud computer's token isn't refreshed");
        co_return;
    }
    auto& state = app.state<AuthState>();
    auto permit = state.refresh_permit.try_take();
    if (!permit) {
        logs::log_throttled(logs::sites::token_refresh, std::source_location::current(), "Another refresh is running");
        co_return;
    }

    // Read before the token: a log-out from here on takes this token and is seen below.
    std::uint64_t const logout_generation = state.logout_counter;
    auto const current = state.current_token();
    if (!current) {
        LOG_INFO(log_target, "No token to refresh, showing the login screen");
        wired->main_window.show_screen(Screen::Login);
        co_return;
    }
    // The refresh spends the refresh token: first make sure the store works and holds the token refreshed.
    if (auto copy = state.current_token()) {
        auto stored = co_await store_token_unless_logged_out(app, *copy, logout_generation);
        if (!stored) {
            handle_error(app, "Can't store the token, so it isn't refreshed", stored.error());
            co_return;
        }
    }

    LOG_INFO(log_target, "Refreshing the token");
    std::map<std::string, std::string> fields { { "grant_type", "refresh_token" },
        { "refresh_token", current->refresh_token } };
    TokenOutcome outcome = co_await ask_token_endpoint(app, std::move(fields), std::move(trace));

    bool const logged_out = state.logout_counter != logout_generation;
    if (auto* token = std::get_if<Token>(&outcome)) {
        if (logged_out)
            co_await revoke_refreshed_token(app, std::move(*token));
        else
            co_await use_refreshed_token(app, *wired, std::move(*token), logout_generation);
        co_return;
    }
    // The log-out has shown the login screen; what the backend says of its token changes nothing.
    if (logged_out)
        co_return;
    if (auto* refused = std::get_if<OAuthError>(&outcome)) {
        if (refused->code == OAuthError::Code::InvalidGrant) {
            LOG_INFO(log_target, "The refresh token was rejected, logging out");
            (void)logout_local(app);
            wired->main_window.delete_backend_cookies();
            wired->main_window.show_screen(Screen::Login);
            co_return;
        }
        handle_error(app, "Failed to refresh the token",
            Error { fmt::format("The backend refused to refresh the token: {}", refused->text) });
        co_return;
    }
    handle_error(app, "Failed to refresh the token", std::get<Error>(outcome));
}

void spawn_refresh(AppHandle const& app, std::optional<http::TraceContext> trace)
{
    if (AuthServices* wired = services(app, "start a token refresh"))
        wired->runtime.spawn(refresh_token(app, std::move(trace)));
}

asio::awaitable<void> resume(AppHandle app)
{
    AuthServices* wired = services(app, "resume the login");
    if (!wired)
        co_return;
    if (wired->neighbours.cloud_mode()) {
        LOG_DEBUG(log_target, "A cloud computer doesn't resume the login");
        co_return;
    }
    auto permit = app.state<AuthState>().resume_permit.try_take();
    if (!permit) {
        LOG_DEBUG(log_target, "Another resume is running");
        co_return;
    }
    co_await resume_inner(app);
}

asio::awaitable<void> resume_inner(AppHandle app)
{
    AuthServices* wired = services(app, "resume the login");
    if (!wired)
        co_return;
    auto& state = app.state<AuthState>();
    std::uint64_t const resume_generation = ++state.resume_counter;
    // A log-out while the store is read (a keyring waiting to be unlocked) stands: the token read is the one
    // it took.
    std::uint64_t const logout_generation = state.logout_counter;

    if (logout_pending(app)) {
        co_await show_login_after_pending_logout(app, *wired);
    } else {
        auto stored = co_await read_stored_token(app);
        if (!stored) {
            handle_error(app, "Failed to read the stored token", stored.error());
        } else if (!*stored) {
            LOG_INFO(log_target, "Not logged in");
            wired->main_window.show_screen(Screen::Login);
        } else {
            Token token = std::move(**stored);
            auto const current = state.current_token();
            bool const valid = seconds_left(token, wired->clock.system_now()) > refresh_margin.count();
            if (valid && current && current->access_token == token.access_token) {
                co_await wired->main_window.open_actions_page();
            } else if (valid) {
                if (apply_token_unless_logged_out(app, *wired, std::move(token), logout_generation))
                    co_await wired->main_window.open_actions_page();
                else
                    LOG_INFO(log_target, "Logged out during the resume, the stored token isn't used");
            } else if (state.set_token_unless_logged_out(std::move(token), logout_generation)) {
                // Current at once, without its scheduled refresh or a reconnect: the refresh right after
                // applies the new token.
                wired->neighbours.update_menu(app);
                co_await refresh_token(app, std::nullopt);
            } else {
                LOG_INFO(log_target, "Logged out during the resume, the stored token isn't used");
            }
        }
    }
    wired->runtime.spawn(watch_resumed_login(app, resume_generation));
}

asio::awaitable<void> resume_auth(AppHandle app)
{
    auto& state = app.state<AuthState>();
    ++state.retry_counter;
    state.set_retry_at(std::nullopt);
    AuthServices* wired = services(app, "resume the login");
    if (!wired)
        co_return;
    if (wired->main_window.shows_screen(Screen::Error) && state.error_connection_failure)
        wired->neighbours.spawn_proxy_lookup(app);
    co_await resume(app);
}

void logout(AppHandle const& app)
{
    AuthServices* wired = services(app, "log out");
    if (!wired)
        return;
    if (wired->neighbours.is_busy(app)) {
        LOG_INFO(log_target, "Not logging out, because an execution runs or waits");
        wired->neighbours.show_warning(app, "Uitloggen kan niet tijdens een uitvoering. Stop eerst de uitvoering.");
        return;
    }
    LOG_INFO(log_target, "Logging out");
    wired->neighbours.stop_execution(app);
    auto token = logout_local(app);
    wired->main_window.delete_backend_cookies();
    wired->main_window.show_screen(Screen::Login);
    if (token)
        wired->runtime.spawn(revoke(app, std::move(*token)));
}

std::optional<Token> logout_local(AppHandle const& app)
{
    auto& state = app.state<AuthState>();
    DeleteTicket const ticket = advance_logout_counter(app);
    auto token = state.take_token();
    AuthServices* wired = services(app, "delete the stored token");
    if (!wired)
        return token;
    // Recorded before the delete runs, so that a start after a crash still deletes first.
    set_logout_pending(app, true);
    wired->runtime.spawn(delete_at_logout(app, ticket));
    wired->neighbours.update_menu(app);
    wired->neighbours.disconnect(app);
    return token;
}

} // namespace larkspire::auth
