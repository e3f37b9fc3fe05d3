#include "app/update_services.h"

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "app/menu.h"
#include "app/setup.h"
#include "app/windows.h"
#include "auth/auth_state.h"
#include "base/runtime.h"
#include "install/machine_copy.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "native_messaging/ipc_wire.h"
#include "native_messaging/listener.h"
#include "proxy/lookup.h"
#include "rpa/engine/rpa_thread.h"
#include "updater/check.h"
#include "updater/neighbours.h"
#include "ws/session.h"

namespace larkspire::app {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view listener_target = "larkspire_app_lib::native_messaging::listener";

rpa::InstallTrigger rpa_trigger(updater::InstallTrigger trigger)
{
    return trigger == updater::InstallTrigger::Requested ? rpa::InstallTrigger::Requested
                                                         : rpa::InstallTrigger::Automatic;
}

boost::asio::awaitable<void> look_up_proxy(AppHandle app, std::shared_ptr<std::promise<bool>> changed)
{
    auto const result = co_await proxy::lookup_with_time_limit(app);
    changed->set_value(result == proxy::LookupResult::Changed);
}

// The lookup waits at most 20 s itself; the margin covers the runtime's own delay. A stop ends the wait.
bool lookup_proxy_for_user(AppHandle const& app, std::stop_token stop = {})
{
    auto* runtime = app_runtime(app);
    if (runtime == nullptr)
        return false;
    auto changed = std::make_shared<std::promise<bool>>();
    auto future = changed->get_future();
    runtime->spawn(look_up_proxy(app, changed));
    auto const deadline = std::chrono::steady_clock::now() + 25s;
    while (future.wait_for(50ms) != std::future_status::ready) {
        if (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)
            return false;
    }
    return future.get();
}

void notify_extensions(AppHandle const&)
{
    auto listener = native_messaging::listener::running();
    if (!listener)
        return;
    Json delays = Json::array();
    for (int seconds : { 10, 20, 30, 40, 50, 60, 90, 120, 150, 180, 210, 240, 270, 300 })
        delays.push_back(seconds);
    auto const message
        = native_messaging::Message::create("schedule_reconnect", Json { { "reconnect_delay_sec", delays } });
    int sent = 0;
    for (auto const& client : listener->connected_clients()) {
        if (client->send(message).kind == native_messaging::SendOutcome::Kind::Sent)
            ++sent;
    }
    LOG_DEBUG(listener_target, "Broadcasted IPC message to {} clients: {} {}", sent, message.type, message.id);
    if (sent > 0)
        std::this_thread::sleep_for(100ms);
    LOG_INFO(listener_target, "Notified {} browser extensions about scheduling reconnect", sent);
}

} // namespace

void wire_updater(AppHandle const& app)
{
    updater::Neighbours neighbours;
    neighbours.update_menu = update_menu;
    neighbours.is_busy = rpa::is_busy;
    neighbours.send_install_command = [](AppHandle const& app, updater::InstallTrigger trigger) {
        return rpa::RpaThread::send(app, rpa::RpaCommand { rpa::RpaCommand::InstallUpdate { rpa_trigger(trigger) } });
    };
    neighbours.is_main_window_visible = windows::is_main_window_visible;
    neighbours.unfocused_since = windows::main_window_unfocused_since;
    neighbours.signed_in = [](AppHandle const& app) {
        auto const* state = app.try_state<auth::AuthState>();
        return state != nullptr && state->is_logged_in();
    };
    neighbours.lookup_proxy_for_user = [](AppHandle const& app) { return lookup_proxy_for_user(app); };
    neighbours.spawn_proxy_lookup
        = [](AppHandle const& app) { proxy::spawn_lookup(app, proxy::LookupReason::AfterFailedConnection); };
    neighbours.save_main_window_geometry = windows::save_main_window_geometry;
    neighbours.notify_extensions = notify_extensions;
    neighbours.store_unconfirmed_completions = [](AppHandle const& app, std::chrono::milliseconds wait) {
        if (!ws::flush_commands(app, wait))
            LOG_WARNING("larkspire_app_lib::updater::install",
                "The backend connection didn't store its unconfirmed completions within {} s",
                std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    };
    neighbours.upload_logs = [](AppHandle const& app, std::chrono::milliseconds limit) {
        log_upload::upload_now(app, std::chrono::ceil<std::chrono::seconds>(limit));
    };
    app.manage<updater::Neighbours>(std::move(neighbours));
}

void start_update_threads(AppHandle const& app)
{
    if (auto threads = updater::check::spawn(app))
        app.manage<updater::check::UpdateThreads>(std::move(*threads));
    else
        LOG_ERROR("larkspire_app_lib::updater", "Failed to start the update check: {}", threads.error().message);
}

void wire_machine_copy(AppHandle const& app)
{
    install::MachineCopyPorts ports;
    ports.lookup_proxy = [](AppHandle const& app, std::stop_token stop) { return lookup_proxy_for_user(app, stop); };
    ports.on_install_window_event = [app](framework::WebWindow& window, framework::WindowEvent& event) {
        windows::on_install_window_closed(app, window, event);
    };
    app.manage<install::MachineCopyPorts>(std::move(ports));
}

} // namespace larkspire::app
