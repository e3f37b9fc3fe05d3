#include "auth/token_store.h"

#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "auth/auth_state.h"
#include "auth/credentials.h"
#include "auth/services.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "logs/log.h"
#include "settings/settings.h"

namespace larkspire::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::auth";

// One credential call raced against its deadline. Whichever settles it first decides: the call's end keeps its
// result for the waiter; the deadline abandons it, and the call's late end then reports that the store responds.
template <typename Value> class WatchedCall {
public:
    void finish(AuthState& state, Result<Value> result)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_abandoned) {
                m_result.emplace(std::move(result));
                return;
            }
        }
        LOG_INFO(log_target, "The credential store responds again");
        state.store_unresponsive = false;
    }

    Result<Value> result_or_abandon(AuthState& state)
    {
        std::lock_guard lock(m_mutex);
        if (m_result)
            return std::move(*m_result);
        m_abandoned = true;
        state.store_unresponsive = true;
        return error_text(
            fmt::format("The credential store didn't respond within {} seconds", credential_store_time_limit.count()));
    }

private:
    std::mutex m_mutex;
    std::optional<Result<Value>> m_result;
    bool m_abandoned = false;
};

// Runs `call` (a credential call on the stored token) on the blocking pool, one such call at a time, and waits
// for it at most credential_store_time_limit.
template <typename Value, typename Call>
asio::awaitable<Result<Value>> watched(AppHandle app, std::string_view doing, Call call)
{
    AuthServices* wired = services(app, doing);
    if (!wired)
        co_return error_text("The sign-in isn't set up");
    auto& state = app.state<AuthState>();
    if (state.store_unresponsive)
        co_return error_text("The credential store still doesn't respond");

    auto watch = std::make_shared<WatchedCall<Value>>();
    // Owns what it uses: an abandoned call runs on after this frame is gone.
    auto job = [app, watch, call = std::move(call), &store = wired->credentials]() mutable {
        auto& state = app.state<AuthState>();
        Result<Value> result = [&] {
            std::lock_guard lane(state.credential_lane.calls);
            return call(store, state.credential_lane);
        }();
        watch->finish(state, std::move(result));
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (wired->runtime.run_blocking(std::move(job)) || wired->sleeper.sleep_for(credential_store_time_limit));
    co_return watch->result_or_abandon(state);
}

std::string_view service()
{
    return build_settings().identifier;
}

settings::SettingsStore* settings_store(AppHandle const& app)
{
    auto path = app.settings_store_path();
    if (!path)
        return nullptr;
    return &settings::open_store(*path);
}

template <typename Value> Result<Value> run_to_end(AppHandle const& app, asio::awaitable<Result<Value>> operation)
{
    AuthServices* wired = services(app, "wait for the credential store");
    if (!wired)
        return error_text("The sign-in isn't set up");
    auto promise = std::make_shared<std::promise<Result<Value>>>();
    auto future = promise->get_future();
    wired->runtime.spawn([](asio::awaitable<Result<Value>> operation,
                             std::shared_ptr<std::promise<Result<Value>>> promise) -> asio::awaitable<void> {
        promise->set_value(co_await std::move(operation));
    }(std::move(operation), promise));
    try {
        return future.get();
    } catch (std::future_error const&) {
        return error_text("The task runtime stopped before the credential store answered");
    }
}

asio::awaitable<Result<bool>> store(AppHandle app, Token token, std::optional<std::uint64_t> logout_generation)
{
    auto call = [app, text = stored_form(token), logout_generation](
                    platform::Credentials& store, CredentialLane& lane) -> Result<bool> {
        std::uint64_t number = 0;
        {
            // Against advance_logout_counter: a store either takes its number before a log-out's ticket (and the
            // log-out's delete comes after it in the lane), or sees the log-out and doesn't store.
            std::lock_guard order(lane.order);
            if (logout_generation && app.state<AuthState>().logout_counter != *logout_generation)
                return false;
            number = ++lane.stores;
        }
        TRY(credentials::write(store, service(), credentials::accounts::auth_token, text));
        lane.last_store = number;
        // The token stored now is a sign-in's own. Should it belong to one that a log-out ended, that log-out's
        // delete comes later in the lane and records the debt again.
        set_logout_pending(app, false);
        return true;
    };
    co_return co_await watched<bool>(app, "store the token", std::move(call));
}

} // namespace

asio::awaitable<Result<>> store_token(AppHandle app, Token token)
{
    auto stored = co_await store(app, token, std::nullopt);
    if (!stored)
        co_return std::unexpected(std::move(stored).error());
    co_return Result<> {};
}

asio::awaitable<Result<bool>> store_token_unless_logged_out(AppHandle app, Token token, std::uint64_t logout_generation)
{
    co_return co_await store(app, token, logout_generation);
}

asio::awaitable<Result<std::optional<Token>>> read_stored_token(AppHandle app)
{
    auto call = [](platform::Credentials& store, CredentialLane&) {
        return credentials::read(store, service(), credentials::accounts::auth_token);
    };
    auto text = co_await watched<std::optional<std::string>>(app, "read the stored token", std::move(call));
    if (!text)
        co_return std::unexpected(std::move(text).error());
    if (!*text)
        co_return std::optional<Token>();
    auto token = read_stored_form(**text);
    if (!token)
        co_return std::unexpected(std::move(token).error());
    co_return std::optional<Token>(std::move(*token));
}

DeleteTicket advance_logout_counter(AppHandle const& app)
{
    auto& state = app.state<AuthState>();
    std::lock_guard order(state.credential_lane.order);
    ++state.logout_counter;
    return DeleteTicket { state.credential_lane.stores };
}

DeleteTicket delete_ticket(AppHandle const& app)
{
    auto& lane = app.state<AuthState>().credential_lane;
    std::lock_guard order(lane.order);
    return DeleteTicket { lane.stores };
}

asio::awaitable<Result<>> delete_stored_token(AppHandle app, DeleteTicket ticket)
{
    auto call = [app, ticket](platform::Credentials& store, CredentialLane& lane) -> Result<> {
        if (lane.last_store > ticket.stores) {
            set_logout_pending(app, false); // The stored token is a newer sign-in's.
            return {};
        }
        // Again here, in the lane's order: a store that ran between the log-out and this call has cleared it.
        set_logout_pending(app, true);
        TRY(credentials::remove(store, service(), credentials::accounts::auth_token));
        set_logout_pending(app, false);
        return {};
    };
    co_return co_await watched<void>(app, "delete the stored token", std::move(call));
}

Result<> store_token_blocking(AppHandle const& app, Token const& token)
{
    return run_to_end(app, store_token(app, token));
}

Result<bool> read_stored_token_blocking(AppHandle const& app)
{
    auto read = run_to_end(app, read_stored_token(app));
    if (!read)
        return std::unexpected(std::move(read).error());
    return read->has_value();
}

bool logout_pending(AppHandle const& app)
{
    auto* store = settings_store(app);
    return store && settings::get_bool(*store, logout_pending_key).value_or(false);
}

void set_logout_pending(AppHandle const& app, bool pending)
{
    auto* store = settings_store(app);
    // Saved only on a change: every store of a token passes here.
    if (store && settings::get_bool(*store, logout_pending_key).value_or(false) != pending)
        settings::set_bool(*store, logout_pending_key, pending);
}

} // namespace larkspire::auth
