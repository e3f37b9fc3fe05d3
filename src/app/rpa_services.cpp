#include "app/rpa_services.h"

#include <utility>

#include "app/windows.h"
#include "auth/sign_in_links.h"
#include "logs/log.h"

namespace larkspire::app {

AppRpaServices::AppRpaServices(rpa::ExecutionEnvironment environment)
    : m_runner(std::move(environment))
{
}

void AppRpaServices::run_execution(AppHandle const&, rpa::RpaThread& thread, Json data, http::TraceContext trace)
{
    m_runner.run(thread, std::move(data), std::move(trace));
}

void AppRpaServices::restore_windows(AppHandle const&, std::string_view reason)
{
    // FIXME: put the windows back through the window cover once it exists; nothing moves them aside yet.
    LOG_DEBUG("larkspire_app_lib::rpa", "No window cover to restore the windows ({})", reason);
}

void AppRpaServices::close_progress_windows(AppHandle const&)
{
    // FIXME: close the progress windows left open after an execution once the execution thread's progress
    // window system is reachable here.
    LOG_DEBUG("larkspire_app_lib::rpa", "Closing the progress windows is not wired yet");
}

void AppRpaServices::show_main_window(AppHandle const& app) { windows::show_main_window(app); }

bool AppRpaServices::is_main_window_visible(AppHandle const& app) { return windows::is_main_window_visible(app); }

void AppRpaServices::show_offer_window(AppHandle const&)
{
    // FIXME: the updater's offer window.
    LOG_DEBUG("larkspire_app_lib::rpa", "No update offer to show: the updater is not built yet");
}

void AppRpaServices::upload_logs_now(AppHandle const&, std::chrono::seconds limit)
{
    // FIXME: the log upload's immediate upload once the log upload thread exists.
    LOG_DEBUG("larkspire_app_lib::rpa", "No log upload to run for up to {} s", limit.count());
}

void AppRpaServices::install_update(AppHandle const&, rpa::InstallTrigger)
{
    // FIXME: the updater's install.
    LOG_DEBUG("larkspire_app_lib::rpa", "No update to install: the updater is not built yet");
}

std::shared_ptr<rpa::RpaServices> make_rpa_services(AppHandle const& app, settings::SettingsStore& store)
{
    return std::make_shared<AppRpaServices>(rpa::agent_environment(app, auth::execution_sign_in(app), &store));
}

} // namespace larkspire::app
