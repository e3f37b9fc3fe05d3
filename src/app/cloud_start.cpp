#include "app/cloud_start.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "app/menu.h"
#include "app/start_at_login.h"
#include "auth/auth_state.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "base/try.h"
#include "cloud/start.h"
#include "http/backend.h"
#include "http/clients.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "native_messaging/registration.h"
#include "platform/linux/proc_cpu_times.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "platform/linux/xdg_folders.h"
#include "ws/session.h"

namespace larkspire::app {

namespace {

// What the thread and the sign-in's task borrow; the task outlives the thread, not the runtime, which the
// application stops before its managed state goes.
struct CloudThread {
    platform::linux::ProcCpuTimes cpu;
    std::unique_ptr<platform::Desktop> desktop; // None without a display: no taskbar is ever seen.
    std::optional<cloud::CloudStart> start;
    NamedThread thread; // Last: stops and joins first.
};

cloud::SignInSteps sign_in_steps(AppHandle const& app)
{
    return {
        .replace_token =
            [app](std::string access_token, std::int64_t expires) {
                app.state<auth::AuthState>().set_token(auth::Token { std::move(access_token), "", expires });
            },
        .update_menu = [app] { update_menu(app); },
        .reconnect = [app] { ws::send_command(app, ws::command::Reconnect {}); },
        .request_log_upload = [] { log_upload::request_upload(); },
    };
}

} // namespace

void start_cloud_thread(AppHandle const& app, Runtime* runtime)
{
    if (runtime == nullptr) {
        LOG_ERROR("larkspire_app_lib::cloud", "Failed to start cloud mode: the task runtime didn't start");
        return;
    }
    app.manage<CloudThread>();
    auto& cloud = app.state<CloudThread>();
    if (auto desktop = platform::linux::X11Desktop::open())
        cloud.desktop = std::move(*desktop);
    else
        LOG_WARNING("larkspire_app_lib::cloud::desktop", "Failed to open the desktop: {}", desktop.error().message);
    auto const& settings = build_settings();
    cloud.start.emplace(cloud::CloudStart {
        .register_host =
            [folders = platform::linux::XdgFolders(settings.identifier, platform::linux::XdgEnvironment::of_process())] {
                native_messaging::registration::register_host(
                    agent_executable(), folders, platform::linux::XdgBrowserHosts::of_process());
            },
        .desktop = {
            .cpu = cloud.cpu,
            // A desktop or dock window of the desktop's shell: the panel that holds the taskbar.
            .taskbar_shown = [desktop = cloud.desktop.get()] { return desktop != nullptr && desktop->shell_process() != 0; },
            .waits = cloud::real_waits(),
            .limit = std::chrono::duration_cast<std::chrono::seconds>(
                settings.duration_or("cloudDesktopWaitSeconds", cloud::desktop::default_limit)),
        },
        .login = {
            .runtime = *runtime,
            .steps = sign_in_steps(app),
            .backend_client = [app]() -> Result<http::Client> {
                auto builder = TRY(http::build_client(app));
                return builder.timeout(cloud::backend_timeout).build();
            },
            .backend_url = http::backend()->base_url,
            .metadata_url = settings.cloud_metadata_url,
        },
    });
    auto thread = NamedThread::start("", [&start = *cloud.start](std::stop_token stop) { cloud::start(start, stop); });
    if (!thread)
        throw std::runtime_error(fmt::format("failed to spawn thread: {}", thread.error().message));
    cloud.thread = std::move(*thread);
}

} // namespace larkspire::app
