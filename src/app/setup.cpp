#include "app/setup.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "app/application.h"
#include "app/cloud_mode.h"
#include "app/cloud_start.h"
#include "app/connection_events.h"
#include "app/earlier_generation.h"
#include "app/handlers.h"
#include "app/interrupted_writes.h"
#include "app/menu.h"
#include "app/old_log_files.h"
#include "app/progress.h"
#include "app/proxy_services.h"
#include "app/rpa_services.h"
#include "install/all_users_copy.h"
#include "install/machine_copy.h"
#ifdef LARKSPIRE_WITH_TEST_DRIVER
#include "app/test_driver.h"
#endif
#include "app/sign_in_links.h"
#include "app/start_at_login.h"
#include "app/update_services.h"
#include "app/webview_hooks.h"
#include "app/windows.h"
#include "auth/error_screen.h"
#include "auth/services.h"
#include "auth/token_life.h"
#include "base/build_settings.h"
#include "base/debug_text.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "base/try.h"
#include "cloud/display.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "framework/deep_link.h"
#include "http/backend.h"
#include "http/pin_check.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/memory_log.h"
#include "logs/repeat_summaries.h"
#include "native_messaging/listener.h"
#include "native_messaging/registration.h"
#include "platform/linux/secret_service_credentials.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "platform/linux/xdg_folders.h"
#include "platform/linux/xrandr_display_config.h"
#include "platform/platform_word.h"
#include "proxy/client_proxy.h"
#include "proxy/lookup.h"
#include "proxy/state.h"
#include "rpa/api/script_log.h"
#include "rpa/engine/rpa_thread.h"
#include "rpa/media/upload_queue.h"
#include "settings/settings.h"
#include "updater/update_state.h"
#include "ws/connection.h"
#include "ws/screen_scale_factors.h"
#include "ws/session.h"

namespace larkspire::app {

namespace {

// The running execution's script logs, for the summaries thread that starts before the execution thread exists:
// none until the execution thread attaches them, and none again once it detaches them at exit.
class LateScriptLogs final : public logs::ScriptLogSource {
public:
    void visit_running(std::function<void(std::mutex&, logs::DeduplicatedLog&)> const& visit) override
    {
        // Held during the visit, so that detaching waits for a visit in progress.
        std::lock_guard lock(m_mutex);
        if (m_source != nullptr)
            m_source->visit_running(visit);
    }
    void attach(logs::ScriptLogSource* source)
    {
        std::lock_guard lock(m_mutex);
        m_source = source;
    }

private:
    std::mutex m_mutex;
    logs::ScriptLogSource* m_source = nullptr;
};

// The threads of the log pipeline live as long as the application.
struct LogThreads {
    std::unique_ptr<LateScriptLogs> scripts; // Outlives the thread that reads it.
    NamedThread summaries;
};

struct UploadThread {
    NamedThread thread;
};

struct PinCheckThread {
    NamedThread thread;
};

// The set-up's unnamed threads: a thread the system refuses stops the start, as the panic hook reports.
NamedThread start_unnamed_thread(NamedThread::Body body)
{
    auto thread = NamedThread::start("", std::move(body));
    if (!thread)
        throw std::runtime_error(fmt::format("failed to spawn thread: {}", thread.error().message));
    return std::move(*thread);
}

// The native-messaging registration, unnamed; joined when the application ends, since it reads the build settings
// and the folders, which go with the process.
struct RegistrationThread {
    NamedThread thread;
};

struct AppRuntime {
    std::unique_ptr<Runtime> runtime;
};

// Where the backend connection's subscription reads the monitors' scale factors. Managed before the runtime, so
// that it outlives the supervisor; without a display each subscription says why and leaves them out.
struct ConnectionScreen {
    explicit ConnectionScreen(Result<std::unique_ptr<platform::Screen>> screen)
        : scale_factors(std::move(screen))
    {
    }
    ws::ScreenScaleFactors scale_factors;
};

Result<std::unique_ptr<platform::Screen>> open_screen()
{
    return std::unique_ptr<platform::Screen>(TRY(platform::linux::X11Screen::open()));
}

// The thread "rpa", managed after its RpaThread so that it stops before the record goes. It lends the running
// execution's script logs to the summaries thread while it lives.
struct ExecutionThread {
    ExecutionThread(NamedThread running, rpa::RpaThread const& record, LateScriptLogs* late)
        : scripts(record)
        , late_scripts(late)
        , thread(std::move(running))
    {
        if (late_scripts != nullptr)
            late_scripts->attach(&scripts);
    }
    ExecutionThread(ExecutionThread const&) = delete;
    ExecutionThread& operator=(ExecutionThread const&) = delete;
    ~ExecutionThread()
    {
        if (late_scripts != nullptr)
            late_scripts->attach(nullptr);
    }

    rpa::api::RunningScriptLogs scripts;
    LateScriptLogs* late_scripts;
    NamedThread thread; // Stops first.
};

void start_execution_thread(AppHandle const& app, settings::SettingsStore& store, std::filesystem::path app_data_folder)
{
    app.manage<ExecutionDesktop>(open_execution_desktop());
    auto const& desktop = app.state<ExecutionDesktop>();
    auto thread = rpa::start_thread(app, rpa_thread_options(app, store, desktop, std::move(app_data_folder)));
    auto* logs = app.try_state<LogThreads>();
    app.manage<ExecutionThread>(
        std::move(thread), app.state<rpa::RpaThread>(), logs == nullptr ? nullptr : logs->scripts.get());
}

// What the sign-in's services borrow; lives as long as the application.
struct SignInParts {
    platform::linux::SecretServiceCredentials credentials;
    std::optional<windows::MainWindowAdapter> main_window;
};

// The sign-in and the token's life reach the main window, the runtime and their neighbours through these.
void wire_sign_in(AppHandle const& app, Runtime& runtime)
{
    app.manage<SignInParts>();
    auto& parts = app.state<SignInParts>();
    parts.main_window.emplace(app, runtime);
    auth::Neighbours neighbours;
    neighbours.reconnect = [](AppHandle const& app) { ws::send_command(app, ws::command::Reconnect {}); };
    neighbours.disconnect = [](AppHandle const& app) { ws::send_command(app, ws::command::LogOut {}); };
    neighbours.update_menu = update_menu;
    neighbours.cloud_mode = cloud_mode;
    neighbours.is_busy = rpa::is_busy;
    neighbours.stop_execution = [](AppHandle const& app) { rpa::stop_running_execution(app, rpa::StopReason::Logout); };
    neighbours.show_warning = [](AppHandle const& app, std::string const& text) {
        if (auto* frame = framework::frame_of(app))
            (void)frame->show_message_dialog(
                { .title = build_settings().product_name, .text = text, .kind = framework::DialogKind::Warning });
    };
    app.manage<auth::AuthServices>(runtime, parts.credentials, *parts.main_window, std::move(neighbours));
}

// Step 17: the tray icon; its menu comes with the main window's first showing.
Result<> add_tray_icon(AppHandle const& app)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return failure("build the tray icon", "the application has no frame");
    return frame->add_tray_icon({
        .id = std::string(tray_icon_id),
        .tooltip = fmt::format("Klik om {} te openen", build_settings().product_name),
        .icon_name = build_settings().identifier,
        .menu_on_left_click = false,
        .on_event = [app](framework::TrayIconEvent const& event) { on_tray_icon_event(app, event); },
    });
}

// Step 18: the main window, hidden on the start screen until open_main_window shows it.
Result<> create_main_window(AppHandle const& app, bool after_automatic_update)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return failure("build the main window", "the application has no frame");
    // The frame's web context is ephemeral: no cookie and no browsing data reaches the disk.
    auto window = TRY(frame->build_window({
        .label = std::string(windows::main_label),
        .url = framework::page_url("start"),
        .title = build_settings().product_name,
        .inner_size = { 800, 600 },
        .centered = true,
        .visible = false,
        .hooks = windows::main_window_hooks(app),
    }));
    // The failure handlers of the web view came with the hooks above, installed before the first page loads.
    webview2::disable_browser_shortcuts(*window);
    windows::restore_main_window(app, *window);
    windows::set_main_window_unfocused_since(std::chrono::steady_clock::now());
    (void)window->set_event_handler([app](framework::WebWindow& source, framework::WindowEvent& event) {
        windows::on_main_window_event(app, source, event);
    });
    if (after_automatic_update)
        LOG_INFO("larkspire_app_lib::windows", "Started after an automatic update, without showing the window");
    else
        windows::open_main_window(app);
    return {};
}

// Step 16: this user's desktop hands larkspire:// links to the executable that runs now.
void register_deep_link_schemes()
{
    auto const registered = [&]() -> Result<> {
        return desktop_entries().register_url_scheme(deep_link_scheme, TRY(agent_launch_target()));
    }();
    if (!registered)
        LOG_ERROR("larkspire_app_lib", "Failed to register the larkspire:// links: {}", registered.error().message);
}

} // namespace

std::string debug_list(std::span<std::string const> arguments)
{
    std::string out = "[";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index != 0)
            out += ", ";
        append_debug_quoted(out, arguments[index]);
    }
    out += "]";
    return out;
}

bool confirm_pending_update(settings::SettingsStore& store, std::string_view running_version)
{
    auto const pending = settings::read_pending_update(store);
    if (!pending)
        return false;
    settings::save_pending_update(store, std::nullopt);
    if (pending->to == running_version) {
        LOG_INFO("larkspire_app_lib::updater::install", "Updated from {} to {}", pending->from, pending->to);
        return pending->is_automatic;
    }
    LOG_ERROR("larkspire_app_lib::updater::install", "Update from {} to {} failed: this is version {}", pending->from,
        pending->to, running_version);
    return false;
}

Runtime* app_runtime(AppHandle const& app)
{
    auto* managed = app.try_state<AppRuntime>();
    return managed == nullptr ? nullptr : managed->runtime.get();
}

void shut_down(AppHandle const& app)
{
    constexpr std::chrono::seconds exit_flush_wait { 5 };
    // The execution first, while the backend connection still runs to take its completion.
    if (auto* execution = app.try_state<ExecutionThread>()) {
        // No command is taken after the running one.
        execution->thread.request_stop();
        if (auto* record = app.try_state<rpa::RpaThread>())
            record->stop_for_exit();
        execution->thread.join();
        // The completions the thread sent last (the stopped execution's, the queued ones') are kept by the store
        // before the connection stops; failing that, their records answer them at the next start.
        if (!ws::flush_commands(app, exit_flush_wait))
            LOG_WARNING("larkspire_app_lib",
                "The backend connection didn't store its unconfirmed completions within {} s", exit_flush_wait.count());
    }
    // No upload may still be on the wire while the process ends; what is left queued is lost.
    rpa::upload::UploadQueues::process().stop(std::chrono::seconds(2));
    // The runtime's tasks (the supervisor above all) borrow state managed after the runtime, which the end below
    // destroys first.
    if (auto* runtime = app_runtime(app))
        runtime->stop();
    app.end();
    // Nothing logs any more: what an execution left in memory must not go with the process.
    logs::write_memory_log_to_file();
}

std::string start_banner(std::span<std::string const> arguments)
{
    auto const& settings = build_settings();
    // Linux has neither integrity levels nor a DPI awareness setting (X11 never scales a program's coordinates), so
    // admin, integrity and DPI awareness are "n/a".
    return fmt::format("Starting {} {} (commit {}) {} with args {}, admin: {}, integrity: {}, DPI awareness: {}",
        settings.product_name, settings.version, settings.short_commit(), platform::platform_word,
        debug_list(arguments.empty() ? arguments : arguments.subspan(1)), "n/a", "n/a", "n/a");
}

Result<> setup(AppHandle const& app, std::vector<std::string> const& arguments)
{
    auto const& settings = build_settings();
    platform::linux::XdgFolders const folders(settings.identifier, platform::linux::XdgEnvironment::of_process());
    // There are no raw device events to filter out: GTK never asks the X server for them.
    move_old_log_files(folders.app_data_folder());
    log_upload::init_log_dir(folders);
    if (auto upload = log_upload::start_upload_thread(app))
        app.manage<UploadThread>(std::move(*upload));
    else
        fmt::print(stderr, "Failed to start the log upload: {}\n", upload.error().message);
    auto scripts = std::make_unique<LateScriptLogs>();
    if (auto summaries = logs::start_repeat_summaries(scripts.get()))
        app.manage<LogThreads>(std::move(scripts), std::move(*summaries));
    else
        LOG_ERROR("larkspire_app_lib::logs", "Failed to start logging the summaries of repeats: {}",
            summaries.error().message);
    LOG_INFO("larkspire_app_lib", "{}", start_banner(arguments));
    remove_interrupted_writes(folders.app_data_folder());

    if (!cloud_mode() && install::is_all_users_copy()) {
        LOG_INFO("larkspire_app_lib::machine_copy::sys",
            "This is the copy for all users. This user has no own copy, or one that couldn't be started: installing "
            "it");
        wire_proxy(app);
        proxy::restore_detected_proxy(app);
        // The proxy lookup after a failed download runs on the task runtime.
        if (auto runtime = Runtime::start({ .report_task_failure
                = [](std::string_view text) { LOG_ERROR("larkspire_app_lib::runtime", "{}", text); } })) {
            app.manage<AppRuntime>(std::move(*runtime));
            give_proxy_runtime(app, *app_runtime(app));
        } else {
            LOG_ERROR("larkspire_app_lib", "Failed to start the task runtime: {}", runtime.error().message);
        }
        wire_machine_copy(app);
        install::start_install(app);
        return {};
    }

    // The store is loaded here, once, so that a corrupt file is set aside at start and not at the first write.
    auto const store_path = folders.app_data_folder() / "settings.json";
    app.set_settings_store_path(store_path);
    wire_proxy(app);
    bool const after_automatic_update = confirm_pending_update(settings::open_store(store_path), settings.version);

    // The runtime and the sign-in come first: the earlier generation's import reads and stores the login
    // through them.
    app.manage<ConnectionScreen>(open_screen());
    RuntimeOptions runtime_options;
    runtime_options.report_task_failure
        = [](std::string_view text) { LOG_ERROR("larkspire_app_lib::runtime", "{}", text); };
    if (auto runtime = Runtime::start(std::move(runtime_options))) {
        app.manage<AppRuntime>(std::move(*runtime));
        give_proxy_runtime(app, *app_runtime(app));
        wire_sign_in(app, *app_runtime(app));
    } else {
        LOG_ERROR("larkspire_app_lib", "Failed to start the task runtime: {}", runtime.error().message);
    }
    if (!cloud_mode()) {
        detect_earlier_generation(app, folders);
        proxy::restore_detected_proxy(app);
        if (auto pin_check = http::start_pin_check(app, http::backend()->base_url))
            app.manage<PinCheckThread>(std::move(*pin_check));
        else
            LOG_ERROR("larkspire_app_lib::http", "Failed to start checking the pin: {}", pin_check.error().message);
    }

    if (app_runtime(app) != nullptr) {
        // The session handle and the supervisor over the pinned WebSocket and the HTTP fallback; a token the
        // backend rejects is refreshed by the sign-in.
        app.manage<ws::Neighbours>(ws::Neighbours {
            .update_menu = update_menu,
            .forget_last_proxy_lookup = proxy::forget_last_lookup,
            .retry_after_connection_change = auth::retry_after_connection_change,
            .send_connection_changed =
                [](AppHandle const& app) {
                    (void)updater::send_event(app, updater::UpdaterEvent { updater::event::ConnectionChanged {} });
                },
            .spawn_token_refresh = {},
            .spawn_proxy_lookup
            = [](AppHandle const& app) { proxy::spawn_lookup(app, proxy::LookupReason::AfterFailedConnection); },
        });
        auto connection = ws::start_backend_connection(
            app, *app_runtime(app), std::make_shared<AppEventSinks>(app), access_token_source(app),
            [app](std::optional<http::TraceContext> const& trace) { auth::spawn_refresh(app, trace); },
            &app.state<ConnectionScreen>().scale_factors);
        if (!connection)
            LOG_ERROR(
                "larkspire_app_lib::ws", "Failed to start the backend connection: {}", connection.error().message);
    }
    // The marker file is written only once the listener's thread runs.
    native_messaging::listener::start(folders);
    wire_updater(app);
    start_execution_thread(app, settings::open_store(store_path), folders.app_data_folder());

    if (cloud_mode()) {
        LOG_INFO("larkspire_app_lib::cloud", "Cloud mode");
        if (auto displays = platform::linux::XrandrDisplayConfig::open())
            cloud::display::use_best_display(**displays);
        else
            LOG_WARNING("larkspire_app_lib::cloud::display",
                "Failed to read the displays, keeping the current "
                "display: {}",
                displays.error().message);
        start_cloud_thread(app, app_runtime(app));
    }
    if (!cloud_mode()) {
        AgentStartAtLogin start(settings::open_store(store_path), desktop_entries());
        start.apply_setting();
    }
    if (auto* frame = framework::frame_of(app))
        frame->listen(std::string(framework::deep_link_event),
            [app](nlohmann::json const& payload) { on_deep_link(app, payload); });
    if (!cloud_mode())
        register_deep_link_schemes();
    TRY(add_tray_icon(app));

    TRY(create_main_window(app, after_automatic_update));
#ifdef LARKSPIRE_WITH_TEST_DRIVER
    // Developer builds: a test drives the agent over LARKSPIRE_TEST_DRIVER's socket once its windows exist.
    start_test_driver(app);
#endif
    if (!cloud_mode()) {
        // Every start registers the agent (through ROOT/current when installed); nothing waits for it but the end
        // of the application.
        app.manage<RegistrationThread>(start_unnamed_thread([folders](std::stop_token) {
            native_messaging::registration::register_host(
                agent_executable(), folders, platform::linux::XdgBrowserHosts::of_process());
        }));
    }
    if (!cloud_mode())
        start_update_threads(app);
    return {};
}

} // namespace larkspire::app
