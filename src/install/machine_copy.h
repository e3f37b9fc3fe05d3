// The copy for all users at work: while it runs, it installs the user's own copy from the update package (the
// install thread, at most one at a time), shows what happens in the install window, keeps the last failure for
// that window's page, and hands a second start over to the own copy once there is one.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "framework/window.h"
#include "updater/endpoint.h"

namespace larkspire::install {

inline constexpr std::string_view machine_copy_target = "larkspire_app_lib::machine_copy::sys";
inline constexpr std::string_view install_window_label = "install";
// The installer written into a private temporary folder; {} is the release's version.
inline constexpr std::string_view installer_file_name = "LarkspireInstall-{}";

struct InstallFailure {
    bool is_connection_failure = false; // The backend was unreachable through the proxy in use.
    std::string details;
    friend bool operator==(InstallFailure const&, InstallFailure const&) = default;
};
// null, or {"isConnectionFailure", "details"} in this order.
OrderedJson to_json(std::optional<InstallFailure> const&);

// What the install needs of the layers above it; the shell wires it as managed state. A member left empty
// answers as the updater, the proxy and the HTTP clients do by themselves.
struct MachineCopyPorts {
    // updater::check::download_installer_for_user.
    std::function<Result<updater::check::Installer>(AppHandle const&)> download;
    // proxy::lookup_with_time_limit: whether it changed the proxy in use; a stop ends the wait for it. Empty: no
    // lookup.
    std::function<bool(AppHandle const&, std::stop_token)> lookup_proxy;
    // Whether the backend answers through the proxy in use.
    std::function<bool(AppHandle const&)> backend_reachable;
    // The install window's event handler (windows::on_install_window_closed).
    framework::WindowEventHandler on_install_window_event;
    std::chrono::milliseconds second_start_delay { 1000 };
};

// Starts the install thread unless one runs; clears the stored failure first.
void start_install(AppHandle const&);
// The last failure, none before one and after a new start of the install.
std::optional<InstallFailure> install_failure(AppHandle const&);
// Whether an install thread is meant to run.
bool install_running(AppHandle const&);
// A second start of the copy for all users, with its arguments (program first); blocks for the delay first, so
// never on the event loop.
void on_second_start(AppHandle const&, std::vector<std::string> const& arguments);

// The steps, for the tests.
// The body of the install thread; `stop` comes when the application ends.
void install_for_user(AppHandle const&, std::stop_token stop = {});
// The download, and once more when a proxy lookup after its failure changed the proxy in use.
Result<updater::check::Installer> download_installer(AppHandle const&, std::stop_token stop = {});
// When the user has an own copy: starts it with `arguments` after the first on the main thread, after releasing
// the instance claim, and asks the application to exit. Gives whether it started.
bool hand_over_to_own_copy(AppHandle const&, std::span<std::string const> arguments, std::stop_token stop = {});
// Brings the install window forward, or opens it.
Result<> show_install_window(AppHandle const&);

} // namespace larkspire::install
