#include "app/connection_events.h"

#include <utility>

#include "logs/log.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::app {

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

} // namespace larkspire::app
