#include "app/handlers.h"

#include <atomic>
#include <utility>
#include <variant>

#include "app/commands.h"
#include "app/rpa_services.h"
#include "logs/log.h"
#include "rpa/desktop/window_cover.h"

namespace larkspire::app {

void invoke_handler(AppHandle const& app, framework::Invoke invoke)
{
    dispatch_command(app, std::move(invoke));
}

void second_instance(AppHandle const&, std::vector<std::string>, std::string) { }

namespace {

constexpr auto exit_log_target = "larkspire_app_lib::exit";

// Whether an exit with a code was asked for; set once, never cleared.
struct ExitRequest {
    std::atomic<bool> requested { false };
};

} // namespace

// FIXME: the rest of the exit (the main window's place saved, the
// last log upload) comes with their parts; so far it only keeps the frame's own requests from ending the agent
// and says why the process ends.
void on_run_event(AppHandle const& app, framework::RunEvent& event)
{
    if (auto* request = std::get_if<framework::ExitRequested>(&event)) {
        // The frame's own request (its last window closed): the agent lives on in the tray.
        if (!request->code) {
            request->prevent_exit();
            return;
        }
        app.manage<ExitRequest>();
        if (auto* record = app.try_state<ExitRequest>())
            record->requested.exchange(true);
        if (*request->code == framework::restart_exit_code)
            LOG_INFO(exit_log_target, "Restart requested");
        else
            LOG_INFO(exit_log_target, "Exit requested with code {}", *request->code);
        if (auto* desktop = app.try_state<ExecutionDesktop>(); desktop != nullptr && desktop->cover)
            desktop->cover->restore("app exit");
        return;
    }
    auto const* record = app.try_state<ExitRequest>();
    auto const* exit = std::get_if<framework::Exit>(&event);
    if (record != nullptr && record->requested.load())
        LOG_INFO(exit_log_target, "Exiting");
    else if (exit != nullptr && !exit->signal.empty())
        LOG_INFO(exit_log_target, "Exiting without a request of the app, on {}", exit->signal);
    else
        LOG_INFO(exit_log_target, "Exiting without a request of the app");
}

} // namespace larkspire::app
