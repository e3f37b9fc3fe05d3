#include "app/earlier_generation.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "app/start_at_login.h"
#include "auth/credentials.h"
#include "auth/token.h"
#include "auth/token_store.h"
#include "base/build_settings.h"
#include "base/thread.h"
#include "base/try.h"
#include "http/clients.h"
#include "install/python_migration.h"
#include "native_messaging/registration.h"
#include "platform/linux/no_installer_database.h"
#include "platform/linux/secret_service_credentials.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "platform/linux/xdg_desktop_entries.h"
#include "platform/linux/xdg_folders.h"
#include "platform/linux/xdg_registry.h"
#include "platform/linux/xdg_shortcut_takeover.h"
#include "platform/process.h"
#include "proxy/proxy_settings.h"
#include "proxy/services.h"
#include "settings/settings.h"

namespace larkspire::app {

namespace {

namespace fs = std::filesystem;

// What the switch-off borrows, and the thread itself, which stops and joins first.
struct EarlierGeneration {
    platform::linux::XdgRegistry registry { platform::linux::XdgRegistryFolders::of_process() };
    platform::linux::NoInstallerDatabase installer;
    std::shared_ptr<platform::Credentials> keyring = std::make_shared<platform::linux::SecretServiceCredentials>();
    platform::linux::XdgShortcutTakeover shortcuts { platform::linux::XdgDesktopPaths::of_process(
        build_settings().identifier, build_settings().product_name) };
    std::optional<NamedThread> switch_off;
};

void sleep_unless_stopped(std::chrono::seconds duration, std::stop_token const& stop)
{
    std::mutex mutex;
    std::condition_variable_any woken;
    std::unique_lock lock(mutex);
    woken.wait_for(lock, stop, duration, [] { return false; });
}

// The earlier generation kept its files folder in the roaming application data, which is this.
std::optional<fs::path> roaming_folder()
{
    return platform::linux::XdgDesktopPaths::of_process({}, {}).config_home;
}

Result<> store_proxy_password(AppHandle const& app, std::string const& password)
{
    auto* wired = proxy::services(app);
    if (wired == nullptr)
        return failure("store the proxy password", "there is no credential store");
    TRY(auth::credentials::write(
        *wired->credentials, wired->service, auth::credentials::accounts::proxy_password, password));
    settings::publish_proxy_password(app, password);
    return {};
}

} // namespace

void detect_earlier_generation(AppHandle const& app, platform::linux::XdgFolders const& folders)
{
    auto const store_path = app.settings_store_path();
    if (!store_path)
        return;
    app.manage<EarlierGeneration>();
    auto& parts = app.state<EarlierGeneration>();
    auto const executable = platform::executable_path();
    auto const agent = agent_launch_target();
    python_migration::Migration const migration {
        .sources = {
            .registry = parts.registry,
            .installer = parts.installer,
            .roaming_folder = roaming_folder(),
            .own_executable = executable ? std::optional(*executable) : std::nullopt,
            .own_process_id = platform::process_id(),
        },
        .import = {
            .store = settings::open_store(*store_path),
            .keyring = parts.keyring,
            .has_own_login = [app] { return auth::read_stored_token_blocking(app); },
            .store_login =
                [app](python_migration::ImportedLogin const& login) {
                    return auth::store_token_blocking(app,
                        { .access_token = login.access_token,
                            .refresh_token = login.refresh_token,
                            .expires = login.expires });
                },
            .store_proxy_password = [app](std::string const& password) { return store_proxy_password(app, password); },
            .clear_clients = http::rebuild_clients,
        },
        .switch_off = {
            .registry = parts.registry,
            .keyring = parts.keyring,
            .shortcuts = parts.shortcuts,
            .agent = agent ? std::optional(*agent) : std::nullopt,
            .clock = SystemClock::instance(),
            .sleep = sleep_unless_stopped,
        },
        .register_host =
            [&folders] {
                native_messaging::registration::register_host(
                    agent_executable(), folders, platform::linux::XdgBrowserHosts::of_process());
            },
    };
    parts.switch_off = python_migration::detect_python_app(migration);
}

} // namespace larkspire::app
