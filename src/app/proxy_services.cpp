#include "app/proxy_services.h"

#include "app/cloud_mode.h"
#include "auth/error_screen.h"
#include "base/build_settings.h"
#include "http/backend.h"
#include "http/clients.h"
#include "platform/linux/gnome_system_proxy.h"
#include "platform/linux/secret_service_credentials.h"
#include "proxy/services.h"
#include "ws/neighbours.h"
#include "ws/session.h"

namespace larkspire::app {

namespace {

// What the proxy's services borrow; lives as long as the application.
struct ProxyParts {
    std::shared_ptr<platform::Credentials> credentials = std::make_shared<platform::linux::SecretServiceCredentials>();
    platform::linux::GnomeSystemProxy system { platform::linux::GnomeSystemProxy::process_environment() };
};

} // namespace

void wire_proxy(AppHandle const& app)
{
    app.manage<ProxyParts>();
    auto& parts = app.state<ProxyParts>();
    proxy::Neighbours neighbours;
    neighbours.probe_backend = http::probe_backend;
    neighbours.rebuild_clients = http::rebuild_clients;
    neighbours.reconnect = [](AppHandle const& app) { ws::send_command(app, ws::command::Reconnect {}); };
    neighbours.retry_after_connection_change = auth::retry_after_connection_change;
    // The update check hears of it where the connection's own changes reach it.
    neighbours.send_connection_changed = ws::send_connection_changed;
    neighbours.is_connected = ws::is_connected;
    neighbours.cloud_mode = cloud_mode;
    neighbours.fetch_script = http::fetch_proxy_script;
    app.manage<proxy::Services>(
        parts.credentials, parts.system, http::backend()->base_url, build_settings().identifier, std::move(neighbours));
}

void give_proxy_runtime(AppHandle const& app, Runtime& runtime)
{
    if (auto* wired = proxy::services(app))
        wired->runtime.store(&runtime);
}

} // namespace larkspire::app
