// The receivers of the backend's events in this agent: the execution thread managed by the application
// (RpaThread::send) and the update check (updater::send_event).
#pragma once

#include <optional>
#include <utility>

#include "base/app_handle.h"
#include "ws/neighbours.h"

namespace larkspire::app {

class AppEventSinks final : public ws::EventSinks {
public:
    explicit AppEventSinks(AppHandle app)
        : m_app(std::move(app))
    {
    }
    bool execute(json::Document request, http::TraceContext const& context) override;
    bool idle() override;
    bool cloud_computer_terminating() override;
    bool update_checks_running() override;
    void announce_update(Json data, std::optional<http::TraceContext> const& context) override;
    void forget_update() override;

private:
    AppHandle m_app;
};

} // namespace larkspire::app
