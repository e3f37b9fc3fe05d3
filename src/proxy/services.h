// What the proxy code works with, wired once by the start-up: the task runtime, the credential store, the
// system's proxy settings, the backend's address, a clock, and the parts of the agent above this module (the HTTP
// clients, the backend connection, the sign-in, the update check), each a function that does nothing until wired.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/app_handle.h"
#include "base/result.h"
#include "platform/credentials.h"
#include "platform/system_proxy.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::proxy {

// Each is called without a lock of the proxy code held and must not call back into it while it waits.
struct Neighbours {
    // http::probe_backend: whether the backend answers through the proxy URL (none: the system's settings as the
    // HTTP library reads them). Blocks for at most its own time-outs.
    std::function<Result<>(std::optional<std::string> const& proxy_url)> probe_backend
        = [](std::optional<std::string> const&) -> Result<> { return failure("reach the backend", "not wired"); };
    // http::rebuild_clients.
    std::function<void()> rebuild_clients = [] {};
    // ws::send_command with SessionCommand::Reconnect.
    std::function<void(AppHandle const&)> reconnect = [](AppHandle const&) {};
    // auth::retry_after_connection_change.
    std::function<void(AppHandle const&)> retry_after_connection_change = [](AppHandle const&) {};
    // UpdaterEvent::ConnectionChanged to the update check.
    std::function<void(AppHandle const&)> send_connection_changed = [](AppHandle const&) {};
    // The connected flag of SessionHandle (false without one).
    std::function<bool(AppHandle const&)> is_connected = [](AppHandle const&) { return false; };
    std::function<bool()> cloud_mode = [] { return false; };
    // The PAC script at the address, fetched without a proxy. Blocks.
    std::function<Result<std::string>(std::string const& url)> fetch_script
        = [](std::string const&) -> Result<std::string> { return failure("download the PAC script", "not wired"); };
};

// Managed state, made by the start-up before the first HTTP client; never replaced. Borrowed parts outlive the
// application's tasks. Without it the proxy code has no password, no system proxy and starts no lookup.
struct Services {
    Services(std::shared_ptr<platform::Credentials> credentials_, platform::SystemProxy& system_,
        std::string backend_url_, std::string service_, Neighbours neighbours_ = {})
        : credentials(std::move(credentials_))
        , system(system_)
        , backend_url(std::move(backend_url_))
        , service(std::move(service_))
        , neighbours(std::move(neighbours_))
    {
    }
    // Set once the runtime runs (the proxy choice is needed before); lookups start only then.
    std::atomic<Runtime*> runtime { nullptr };
    // Shared with a password read that may outlive the application.
    std::shared_ptr<platform::Credentials> credentials;
    platform::SystemProxy& system;
    std::string backend_url; // The backend's https origin.
    std::string service;     // The credential store's service: the app identifier.
    Neighbours neighbours = {};
    std::chrono::milliseconds password_wait = std::chrono::seconds(10);
    std::chrono::milliseconds lookup_time_limit = std::chrono::seconds(20);
    std::chrono::milliseconds tunnel_time_limit = std::chrono::seconds(5);
    // Monotonic time of the back-off.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

Services* services(AppHandle const&);

} // namespace larkspire::proxy
