#include "ws/neighbours.h"

#include <utility>

#include "logs/log.h"

namespace larkspire::ws {

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws";

Neighbours const* wired(AppHandle const& app)
{
    return app.try_state<Neighbours>();
}

} // namespace

void update_menu(AppHandle const& app)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->update_menu)
        return neighbours->update_menu(app);
    LOG_DEBUG(target, "No menus to rebuild for the connection");
}

void forget_last_proxy_lookup(AppHandle const& app)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->forget_last_proxy_lookup)
        return neighbours->forget_last_proxy_lookup(app);
    LOG_DEBUG(target, "No proxy lookup to forget");
}

void retry_after_connection_change(AppHandle const& app)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->retry_after_connection_change)
        return neighbours->retry_after_connection_change(app);
    LOG_DEBUG(target, "No sign-in to retry after the connection came up");
}

void send_connection_changed(AppHandle const& app)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->send_connection_changed)
        return neighbours->send_connection_changed(app);
    LOG_DEBUG(target, "No updater hears of the connection");
}

void spawn_token_refresh(AppHandle const& app, std::optional<http::TraceContext> const& trace)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->spawn_token_refresh)
        return neighbours->spawn_token_refresh(app, trace);
    LOG_DEBUG(target, "No token refresh to start{}", trace ? " " + trace->text() : std::string());
}

void spawn_proxy_lookup(AppHandle const& app)
{
    if (auto const* neighbours = wired(app); neighbours && neighbours->spawn_proxy_lookup)
        return neighbours->spawn_proxy_lookup(app);
    LOG_DEBUG(target, "No proxy lookup to start after a failed connection");
}

} // namespace larkspire::ws
