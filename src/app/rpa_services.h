// What the execution thread "rpa" asks of the rest of the application: the executions through one
// ExecutionRunner, the main window, and stand-ins for the parts not built yet (the window cover, the progress
// windows outside an execution, the update offer, the log upload, the update install).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "http/trace.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::app {

class AppRpaServices final : public rpa::RpaServices {
public:
    explicit AppRpaServices(rpa::ExecutionEnvironment environment);

    void run_execution(AppHandle const&, rpa::RpaThread&, json::Document data, http::TraceContext trace) override;
    void restore_windows(AppHandle const&, std::string_view reason) override;
    void close_progress_windows(AppHandle const&) override;
    void show_main_window(AppHandle const&) override;
    bool is_main_window_visible(AppHandle const&) override;
    void show_offer_window(AppHandle const&) override;
    void upload_logs_now(AppHandle const&, std::chrono::seconds limit) override;
    void install_update(AppHandle const&, rpa::InstallTrigger) override;

private:
    rpa::ExecutionRunner m_runner;
};

// The services of this application: executions in the agent's environment, with the user's sign-in, the
// progress windows' corner from the settings store (which must outlive them) and the X11 display as their screen.
std::shared_ptr<rpa::RpaServices> make_rpa_services(AppHandle const&, settings::SettingsStore&);

} // namespace larkspire::app
