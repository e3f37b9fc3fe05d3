#include "auth/error_screen.h"

#include <time.h>

#include <array>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "auth/auth_state.h"
#include "auth/services.h"
#include "auth/token_life.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "http/request_log.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "platform/platform_word.h"
#include "settings/settings.h"

namespace larkspire::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::auth";

Clock const& clock_of(AppHandle const& app)
{
    auto const* wired = app.try_state<AuthServices>();
    return wired ? wired->clock : SystemClock::instance();
}

// "%Y-%m-%d %H:%M:%S %:z" in the local time zone.
std::string local_time_text(std::chrono::system_clock::time_point at)
{
    std::time_t const seconds = std::chrono::system_clock::to_time_t(at);
    std::tm local {};
    if (localtime_r(&seconds, &local) == nullptr)
        return "unknown";
    std::array<char, 32> date {};
    if (std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "unknown";
    long const offset_minutes = local.tm_gmtoff / 60;
    long const magnitude = std::labs(offset_minutes);
    return fmt::format("{} {}{:02}:{:02}", date.data(), offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::string computer_text(AppHandle const& app)
{
    auto const path = app.settings_store_path();
    if (!path)
        return "unknown";
    auto const identity = read_identity(settings::open_store(*path));
    if (!identity)
        return "unknown";
    return fmt::format("{} ({})", identity->computer_name, identity->computer_id);
}

asio::awaitable<void> retry_after_error(AppHandle app, std::uint64_t retry_generation)
{
    AuthServices* wired = services(app, "retry after the error");
    if (!wired)
        co_return;
    co_await wired->sleeper.sleep_for(error_retry_delay);
    auto& state = app.state<AuthState>();
    // A newer error, resume_auth or connection change took over, or the screen has moved on.
    if (state.retry_counter != retry_generation || !wired->main_window.shows_screen(Screen::Error))
        co_return;
    LOG_INFO(log_target, "Retrying after the error");
    state.set_retry_at(std::nullopt);
    co_await resume(app);
}

asio::awaitable<void> retry_on_connection_change(AppHandle app)
{
    AuthServices* wired = services(app, "retry after the connection changed");
    if (!wired)
        co_return;
    auto& state = app.state<AuthState>();
    // Behind a running resume, not instead of it: the connection may have changed after it read the store.
    auto const permit = co_await state.resume_permit.take();
    if (!wired->main_window.shows_screen(Screen::Error))
        co_return;
    LOG_INFO(log_target, "Retrying after the connection changed");
    ++state.retry_counter;
    state.set_retry_at(std::nullopt);
    co_await resume_inner(app);
}

// How the HTTP client words a connection it couldn't set up (its own words and libcurl's), after "error sending
// request: ". Answers with a status, dropped replies and read time-outs are worded otherwise.
constexpr std::array<std::string_view, 11> connect_failure_starts {
    "Could not resolve host",
    "Could not resolve proxy",
    "Resolving timed out",
    "Failed to connect to",
    "Connection timed out",
    "Connection refused",
    "SSL connect error",
    "OpenSSL SSL_connect",
    "SSL connection timeout", // A server that accepts but never finishes the handshake.
    "Public key pinning failed for",
    "invalid peer certificate",
};

} // namespace

void handle_error(AppHandle const& app, std::string_view context, Error const& error)
{
    std::string const text = http::error_text({ context, http::error_text(error) });
    logs::log_throttled(
        logs::sites::error_screen, std::source_location::current(), fmt::format("Showing the error screen. {}", text));
    auto& state = app.state<AuthState>();
    state.error_connection_failure = is_connection_failure(error);
    state.set_error_details(error_details(app, text));
    AuthServices* wired = services(app, "show the error screen");
    if (!wired)
        return;
    wired->main_window.show_screen(Screen::Error);
    std::uint64_t const retry_generation = ++state.retry_counter;
    state.set_retry_at(wired->clock.system_now() + error_retry_delay);
    wired->runtime.spawn(retry_after_error(app, retry_generation));
}

std::string error_details(AppHandle const& app, std::string_view text)
{
    auto const& build = build_settings();
    return fmt::format("{}\n\n{} {} (commit {}) {}\nComputer: {}\nTime: {}", text, build.product_name, build.version,
        build.short_commit(), platform::platform_word, computer_text(app), local_time_text(clock_of(app).system_now()));
}

bool is_connection_failure(Error const& error)
{
    constexpr std::string_view sending = "error sending request: ";
    std::string_view const text = error.message;
    for (auto at = text.find(sending); at != std::string_view::npos; at = text.find(sending, at + 1)) {
        std::string_view const cause = text.substr(at + sending.size());
        for (auto start : connect_failure_starts) {
            if (cause.starts_with(start))
                return true;
        }
        // The pin check's own words: "{host} isn't pinned"; and a proxy that refused the tunnel.
        std::string_view const first = cause.substr(0, cause.find(": "));
        if (first.ends_with(" isn't pinned") || cause.starts_with("the proxy refused the tunnel"))
            return true;
    }
    return false;
}

void retry_after_connection_change(AppHandle const& app)
{
    AuthServices* wired = services(app, "retry after the connection changed");
    if (!wired || wired->neighbours.cloud_mode())
        return;
    wired->runtime.spawn(retry_on_connection_change(app));
}

std::optional<std::int64_t> retry_seconds(
    std::optional<std::chrono::system_clock::time_point> retry_at, std::chrono::system_clock::time_point now)
{
    if (!retry_at)
        return std::nullopt;
    if (*retry_at <= now)
        return 0;
    return std::chrono::ceil<std::chrono::seconds>(*retry_at - now).count();
}

nlohmann::ordered_json get_error_details(AppHandle const& app)
{
    auto details = app.state<AuthState>().error_details();
    return details ? nlohmann::ordered_json(std::move(*details)) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json is_error_connection_failure(AppHandle const& app)
{
    return app.state<AuthState>().error_connection_failure.load();
}

nlohmann::ordered_json get_error_retry_seconds(AppHandle const& app)
{
    auto const seconds = retry_seconds(app.state<AuthState>().retry_at(), clock_of(app).system_now());
    return seconds ? nlohmann::ordered_json(*seconds) : nlohmann::ordered_json(nullptr);
}

} // namespace larkspire::auth
