#include "app/handlers.h"

#include <atomic>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "app/cloud_mode.h"
#include "app/commands.h"
#include "app/rpa_services.h"
#include "app/windows.h"
#include "base/build_settings.h"
#include "base/thread.h"
#include "framework/deep_link.h"
#include "install/all_users_copy.h"
#include "install/machine_copy.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "native_messaging/listener.h"
#include "platform/clipboard.h"
#include "platform/linux/xdg_folders.h"
#include "rpa/desktop/window_cover.h"

namespace larkspire::app {

namespace {

constexpr auto exit_log_target = "larkspire_app_lib::exit";
constexpr std::chrono::seconds last_upload_limit { 2 };
constexpr std::chrono::seconds clipboard_hand_over_limit { 2 };

// Whether an exit with a code was asked for; set once, never cleared.
std::atomic<bool> exit_requested { false };

// Hosts that start from now on find no marker of an agent that is going; a newer agent's marker stays.
void remove_own_marker()
{
    if (auto listener = native_messaging::listener::running())
        native_messaging::ipc::remove_own_marker(
            platform::linux::XdgFolders(build_settings().identifier, platform::linux::XdgEnvironment::of_process()),
            listener->key());
}

} // namespace

void invoke_handler(AppHandle const& app, framework::Invoke invoke)
{
    dispatch_command(app, std::move(invoke));
}

void second_instance(AppHandle const& app, std::vector<std::string> arguments, std::string)
{
    windows::open_main_window(app);
    // In cloud mode the copy for all users is an ordinary agent.
    if (cloud_mode() || !install::is_all_users_copy())
        return;
    // It waits and may start a process: never on the event loop. Its body is the hand-over's; nothing joins it.
    auto started
        = start_detached_thread([app, arguments = std::move(arguments)] { install::on_second_start(app, arguments); });
    if (!started)
        LOG_ERROR("larkspire_app_lib::machine_copy", "Failed to start a thread: {}", started.error().message);
}

void on_deep_link(AppHandle const& app, nlohmann::json const& payload)
{
    if (!payload.is_array())
        return;
    std::string urls = "[";
    for (auto const& text : payload) {
        if (!text.is_string())
            return;
        auto const url = framework::parse_url(text.get_ref<std::string const&>());
        if (!url)
            return;
        if (urls.size() > 1)
            urls += ", ";
        // A link may carry a password or a token in its query: the log shows its names, not its values.
        urls += framework::debug_text(framework::with_query_values_masked(*url));
    }
    urls += "]";
    LOG_INFO("larkspire_app_lib", "Opened with {}", urls);
    windows::open_main_window(app);
}

void on_run_event(AppHandle const& app, framework::RunEvent& event)
{
    if (auto* request = std::get_if<framework::ExitRequested>(&event)) {
        // The frame's own request (its last window closed): the agent lives on in the tray.
        if (!request->code) {
            request->prevent_exit();
            return;
        }
        exit_requested.exchange(true);
        if (*request->code == framework::restart_exit_code)
            LOG_INFO(exit_log_target, "Restart requested");
        else
            LOG_INFO(exit_log_target, "Exit requested with code {}", *request->code);
        if (auto* desktop = app.try_state<ExecutionDesktop>(); desktop != nullptr && desktop->cover)
            desktop->cover->restore("app exit");
        windows::save_main_window_geometry(app);
        return;
    }
    auto const& exit = std::get<framework::Exit>(event);
    if (exit_requested.load())
        LOG_INFO(exit_log_target, "Exiting");
    else if (!exit.signal.empty())
        LOG_INFO(exit_log_target, "Exiting without a request of the app, on {}", exit.signal);
    else
        LOG_INFO(exit_log_target, "Exiting without a request of the app");
    // An X11 clipboard's text goes with its owner: the text that the last execution put back is the user's own.
    if (auto* desktop = app.try_state<ExecutionDesktop>(); desktop != nullptr && desktop->clipboard) {
        auto const kept = desktop->clipboard->keep_after_exit(clipboard_hand_over_limit);
        if (!kept)
            LOG_WARNING(exit_log_target, "The clipboard's text goes with the app: {}", kept.error().message);
        else if (*kept)
            LOG_INFO(exit_log_target, "Handed the clipboard's text to the clipboard manager");
    }
    remove_own_marker();
    log_upload::upload_now(app, last_upload_limit);
}

void on_failed_start(AppHandle const&)
{
    remove_own_marker();
}

} // namespace larkspire::app
