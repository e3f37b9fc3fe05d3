#include "install/machine_copy.h"

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/thread.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "http/clients.h"
#include "install/all_users_copy.h"
#include "logs/log.h"
#include "platform/process.h"
#include "platform/user_key.h"
#include "proxy/client_proxy.h"
#include "updater/package.h"
#include "updater/version.h"

namespace larkspire::install {

namespace {

constexpr auto target = machine_copy_target;

struct MachineCopyState {
    std::atomic<bool> install_running { false };
    std::mutex failure_mutex;
    std::optional<InstallFailure> failure;
    // Held from looking for the install window to building it, so that two threads never build two.
    std::mutex window_mutex;
    std::mutex thread_mutex;
    // The install thread, joined when the application ends, before the state it uses goes.
    NamedThread thread;
};

MachineCopyState* state_of(AppHandle const& app)
{
    app.manage<MachineCopyState>();
    return app.try_state<MachineCopyState>();
}

MachineCopyPorts const& ports(AppHandle const& app)
{
    static MachineCopyPorts const none;
    auto const* wired = app.try_state<MachineCopyPorts>();
    return wired == nullptr ? none : *wired;
}

bool backend_reachable(AppHandle const& app)
{
    if (auto const& wired = ports(app).backend_reachable)
        return wired(app);
    auto const proxy = proxy::client_proxy(app);
    return proxy && http::probe_backend(*proxy).has_value();
}

// Runs `task` on the event-loop thread and waits for its answer; an error when it can't be handed there, the loop
// ended before it ran, or `stop` came first (a loop that has stopped runs nothing more).
template <typename T> Result<T> on_main_thread(AppHandle const& app, std::function<T()> task, std::stop_token stop)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return failure("run on the main thread", "the application has no frame");
    auto answer = std::make_shared<std::promise<T>>();
    auto future = answer->get_future();
    frame->post([answer, task = std::move(task)] { answer->set_value(task()); });
    try {
        while (future.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
            if (stop.stop_requested())
                return failure("run on the main thread", "the application is ending");
        }
        return future.get();
    } catch (std::future_error const&) {
        return failure("run on the main thread", "the event loop has ended");
    }
}

// Main thread.
bool start_own_copy_and_exit(
    AppHandle const& app, std::filesystem::path const& own_copy, std::vector<std::string> const& arguments)
{
    auto* frame = framework::frame_of(app);
    if (frame != nullptr)
        frame->release_instance();
    if (auto started = platform::start_program(own_copy, arguments); !started) {
        LOG_ERROR(target, "Failed to start {}: {}", own_copy.string(), started.error().message);
        return false;
    }
    LOG_INFO(target, "Started the user's own copy, exiting");
    if (frame != nullptr)
        frame->request_exit(0);
    return true;
}

// Writes the package's executable as the installer and starts it for this user's install folder, after the
// instance claim is released: the agent it installs and starts must be able to claim it.
Result<> start_installer(AppHandle const& app, updater::check::Installer const& installer, std::stop_token stop)
{
    auto const version = updater::Version::parse(installer.version);
    // The version becomes a file name: only a plain semantic version may make one.
    if (!version || version->text() != installer.version)
        return failure(
            "write the installer", fmt::format("the version {} is not a semantic version", installer.version));
    auto const executable = TRY(updater::package::executable_of(installer.bytes));
    auto const file = TRY(platform::write_private_executable(
        fmt::format(fmt::runtime(installer_file_name), installer.version), executable));
    auto started = [&]() -> Result<> {
        auto const folder = TRY(platform::user_install_folder());
        TRY(on_main_thread<bool>(
            app,
            [app] {
                if (auto* frame = framework::frame_of(app))
                    frame->release_instance();
                return true;
            },
            stop));
        LOG_INFO(target, "Starting {} for this user", file.string());
        // "/S" (quiet), "/R" (start the app afterwards) and "/NS" (no shortcuts) are how the package's installer
        // always works; what it needs is the folder to install into.
        std::vector<std::string> const arguments { "--install", folder.string() };
        return platform::start_program(
            file, arguments, { { std::string(updater::package::show_progress_variable), std::string("install") } });
    }();
    // A failed try leaves no installer behind; the next downloads its own.
    if (!started)
        platform::remove_private_executable(file);
    return started;
}

void fail(AppHandle const& app, MachineCopyState& state, Error const& error, bool window_failed)
{
    LOG_ERROR(target, "Failed to install the app for this user: {}", error.message);
    bool const connection_failure = !backend_reachable(app);
    {
        std::lock_guard lock(state.failure_mutex);
        state.failure = InstallFailure { .is_connection_failure = connection_failure, .details = error.message };
    }
    if (window_failed) {
        if (auto* frame = framework::frame_of(app))
            frame->request_exit(1);
    }
    state.install_running = false;
}

} // namespace

OrderedJson to_json(std::optional<InstallFailure> const& failure)
{
    if (!failure)
        return nullptr;
    OrderedJson json = OrderedJson::object();
    json["isConnectionFailure"] = failure->is_connection_failure;
    json["details"] = failure->details;
    return json;
}

void start_install(AppHandle const& app)
{
    auto* state = state_of(app);
    if (state == nullptr || state->install_running.exchange(true))
        return;
    {
        std::lock_guard lock(state->failure_mutex);
        state->failure.reset();
    }
    std::lock_guard lock(state->thread_mutex);
    // The thread before, if any, has cleared the flag as its last step: replacing it joins it at once.
    auto thread = NamedThread::start("", [app](std::stop_token stop) { install_for_user(app, stop); });
    if (!thread) {
        LOG_ERROR(target, "Failed to start a thread: {}", thread.error().message);
        state->install_running = false;
        return;
    }
    state->thread = std::move(*thread);
}

std::optional<InstallFailure> install_failure(AppHandle const& app)
{
    auto* state = state_of(app);
    if (state == nullptr)
        return std::nullopt;
    std::lock_guard lock(state->failure_mutex);
    return state->failure;
}

bool install_running(AppHandle const& app)
{
    auto* state = state_of(app);
    return state != nullptr && state->install_running;
}

void install_for_user(AppHandle const& app, std::stop_token stop)
{
    auto* state = state_of(app);
    if (state == nullptr)
        return;
    // A hand-over ends the application; the flag then stays set.
    if (hand_over_to_own_copy(app, {}, stop))
        return;
    bool window_failed = false;
    if (auto shown = show_install_window(app); !shown) {
        LOG_ERROR(target, "Failed to open the install window: {}", shown.error().message);
        window_failed = true;
    }
    auto installer = download_installer(app, stop);
    // The application is ending: nothing is left to install for, nor to show a failure in.
    if (stop.stop_requested())
        return;
    if (!installer)
        return fail(app, *state, installer.error(), window_failed);
    // An own copy may have appeared while downloading.
    if (hand_over_to_own_copy(app, {}, stop))
        return;
    if (auto started = start_installer(app, *installer, stop); !started)
        return fail(app, *state, started.error(), window_failed);
    LOG_INFO(target, "Started the installer, exiting");
    if (auto* frame = framework::frame_of(app))
        frame->request_exit(0);
    state->install_running = false;
}

Result<updater::check::Installer> download_installer(AppHandle const& app, std::stop_token stop)
{
    auto const download = [&app] {
        auto const& wired = ports(app).download;
        return wired ? wired(app) : updater::check::download_installer_for_user(app);
    };
    auto first = download();
    if (first)
        return first;
    LOG_WARNING(target, "Downloading the installer failed, looking up the proxy: {}", first.error().message);
    auto const& lookup = ports(app).lookup_proxy;
    if (!lookup || !lookup(app, stop) || stop.stop_requested())
        return first;
    LOG_INFO(target, "Downloading again after the proxy lookup");
    return download();
}

bool hand_over_to_own_copy(AppHandle const& app, std::span<std::string const> arguments, std::stop_token stop)
{
    auto own_copy = find_own_copy(build_settings().product_name);
    if (!own_copy)
        return false;
    LOG_INFO(target, "This user has an own copy now, starting {}", own_copy->string());
    std::vector<std::string> rest;
    if (!arguments.empty())
        rest.assign(arguments.begin() + 1, arguments.end());
    auto started = on_main_thread<bool>(
        app, [app, path = *own_copy, rest = std::move(rest)] { return start_own_copy_and_exit(app, path, rest); },
        stop);
    if (!started) {
        LOG_ERROR(target, "Failed to hand over to the user's own copy: {}", started.error().message);
        return false;
    }
    return *started;
}

Result<> show_install_window(AppHandle const& app)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return failure("open the install window", "the application has no frame");
    auto* state = state_of(app);
    std::unique_lock lock = state == nullptr ? std::unique_lock<std::mutex>() : std::unique_lock(state->window_mutex);
    if (auto existing = frame->find_window(install_window_label)) {
        TRY(existing->unminimize());
        return existing->focus();
    }
    auto handler = ports(app).on_install_window_event;
    auto window = TRY(frame->build_window({
        .label = std::string(install_window_label),
        .url = framework::page_url(install_window_label),
        .title = build_settings().product_name,
        .inner_size = { 440, 320 },
        .centered = true,
        .resizable = false,
        .minimizable = false,
        .closable = true,
        .on_event = std::move(handler),
    }));
    if (auto disabled = window->disable_browser_shortcuts(); !disabled)
        LOG_ERROR(
            "larkspire_app_lib::webview2", "Failed to switch off the browser shortcuts: {}", disabled.error().message);
    return {};
}

void on_second_start(AppHandle const& app, std::vector<std::string> const& arguments)
{
    auto* state = state_of(app);
    if (state == nullptr)
        return;
    auto const stored_failure = [state] {
        std::lock_guard lock(state->failure_mutex);
        return state->failure.has_value();
    };
    bool show = false;
    if (find_own_copy(build_settings().product_name)) {
        std::this_thread::sleep_for(ports(app).second_start_delay);
        bool const handed = hand_over_to_own_copy(app, arguments);
        show = !handed && (state->install_running || stored_failure());
    } else {
        show = state->install_running || stored_failure();
    }
    if (!show)
        return;
    if (auto shown = show_install_window(app); !shown)
        LOG_ERROR(target, "Failed to show the install window: {}", shown.error().message);
}

} // namespace larkspire::install
