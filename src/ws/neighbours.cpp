#include "ws/neighbours.h"

#include <utility>

#include "logs/log.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::ws {

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws";

} // namespace

bool AppEventSinks::execute(json::Document request, http::TraceContext const& context)
{
    return rpa::RpaThread::send(m_app,
        rpa::RpaCommand {
            rpa::RpaCommand::Execute { std::move(request.value), context, std::move(request.duplicates) } });
}

bool AppEventSinks::idle()
{
    return rpa::RpaThread::send(m_app, rpa::RpaCommand { rpa::RpaCommand::Idle {} });
}

bool AppEventSinks::cloud_computer_terminating()
{
    return rpa::RpaThread::send(m_app, rpa::RpaCommand { rpa::RpaCommand::CloudComputerTerminating {} });
}

bool AppEventSinks::update_checks_running()
{
    return false;
}

void AppEventSinks::announce_update(Json data, std::optional<http::TraceContext> const&)
{
    LOG_DEBUG(target, "No updater takes the announced update {}", json::dump(data));
}

void AppEventSinks::forget_update()
{
    LOG_DEBUG(target, "No updater forgets an update");
}

void update_menu(AppHandle const&)
{
    LOG_DEBUG(target, "No menus to rebuild for the connection");
}

void forget_last_proxy_lookup(AppHandle const&)
{
    LOG_DEBUG(target, "No proxy lookup to forget");
}

void retry_after_connection_change(AppHandle const&)
{
    LOG_DEBUG(target, "No sign-in to retry after the connection came up");
}

void send_connection_changed(AppHandle const&)
{
    LOG_DEBUG(target, "No updater hears of the connection");
}

void spawn_token_refresh(AppHandle const&, std::optional<http::TraceContext> const& trace)
{
    LOG_DEBUG(target, "No token refresh to start{}", trace ? " " + trace->text() : std::string());
}

void spawn_proxy_lookup(AppHandle const&)
{
    LOG_DEBUG(target, "No proxy lookup to start after a failed connection");
}

} // namespace larkspire::ws
