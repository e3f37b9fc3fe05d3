#include "app/connection_events.h"

#include <utility>

#include "rpa/engine/rpa_thread.h"
#include "updater/update_state.h"

namespace larkspire::app {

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
    auto const* state = m_app.try_state<updater::UpdateState>();
    return state != nullptr && state->checks_running.load();
}

void AppEventSinks::announce_update(Json data, std::optional<http::TraceContext> const& context)
{
    (void)updater::send_event(m_app, updater::UpdaterEvent { updater::event::Announced { std::move(data), context } });
}

void AppEventSinks::forget_update()
{
    updater::forget_update(m_app);
}

} // namespace larkspire::app
