// What the sign-in and the token's life work with, wired once by the start-up: the task runtime, the credential
// store, the main window, the clocks, and the parts of the agent built elsewhere (the backend connection, the
// menus, the execution engine, dialogs, the proxy lookup), each reached through a function that does nothing
// until it is wired.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/main_window_port.h"
#include "auth/sleeper.h"
#include "base/app_handle.h"
#include "base/clock.h"
#include "platform/credentials.h"
#include "proxy/lookup.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::auth {

// Each is called without a lock of AuthState held and must return at once. They take the application handle
// rather than capture it: the services live in the application's managed state.
struct Neighbours {
    // ws::send_command with SessionCommand::Reconnect: connect again, reading the token now current.
    std::function<void(AppHandle const&)> reconnect = [](AppHandle const&) {};
    // ws::send_command with SessionCommand::LogOut.
    std::function<void(AppHandle const&)> disconnect = [](AppHandle const&) {};
    // menu::update_menu: rebuild the tray and window menus.
    std::function<void(AppHandle const&)> update_menu = [](AppHandle const&) {};
    // rpa::is_busy: an execution runs or waits in the execution thread's queue.
    std::function<bool(AppHandle const&)> is_busy = [](AppHandle const&) { return false; };
    // rpa::stop_running_execution with StopReason::Logout.
    std::function<void(AppHandle const&)> stop_execution = [](AppHandle const&) {};
    // A message dialog of the warning kind, titled with the product's name, shown without waiting for the user.
    std::function<void(AppHandle const&, std::string const& text)> show_warning
        = [](AppHandle const&, std::string const&) {};
    // Whether the agent runs in cloud mode, which the shell decides once.
    std::function<bool()> cloud_mode = [] { return false; };
    // The proxy lookup for a waiting user, and the one started in the background for the user.
    std::function<boost::asio::awaitable<proxy::LookupResult>(AppHandle const&)> lookup_proxy
        = proxy::lookup_with_time_limit;
    std::function<void(AppHandle const&)> spawn_proxy_lookup
        = [](AppHandle const& app) { proxy::spawn_lookup(app, proxy::LookupReason::ForUser); };
};

// Managed state, made by the start-up before the main window; never replaced. Borrowed parts outlive the
// application's tasks: the start-up stops the runtime before they go.
struct AuthServices {
    Runtime& runtime;
    platform::Credentials& credentials;
    MainWindowPort& main_window;
    Neighbours neighbours = {};
    Clock const& clock = SystemClock::instance(); // Wall clock for expiries and the retry time; steady for deadlines.
    Sleeper& sleeper = timer_sleeper();           // Must measure the steady time of `clock`.
};

// The wired services, or nullptr (logged at ERROR with what couldn't be done) before the start-up wired them.
AuthServices* services(AppHandle const&, std::string_view doing);

} // namespace larkspire::auth
