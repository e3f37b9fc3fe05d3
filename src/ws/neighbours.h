// What the backend connection hands to the other parts of the agent and asks of them: the backend's events for
// the execution thread and the updater, whether someone is signed in, the monitors' scale factors, and the
// services it starts (menus, token refresh, proxy lookup). The shell implements them.
#pragma once

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "http/trace.h"

namespace larkspire::ws {

// Receivers of the backend's events. Called on the supervisor task; each call only queues or flags and returns.
class EventSinks {
public:
    virtual ~EventSinks() = default;
    // The execution thread's commands (RpaThread::send); false when the execution thread isn't there. The
    // request keeps the record of the members that its text repeated, for the request reader.
    virtual bool execute(json::Document request, http::TraceContext const& context) = 0;
    virtual bool idle() = 0;
    virtual bool cloud_computer_terminating() = 0;
    // The updater: whether its checks run (UpdateState), an announced release (UpdaterEvent::Announced), a
    // release withdrawn (updater::forget_update).
    virtual bool update_checks_running() = 0;
    virtual void announce_update(Json data, std::optional<http::TraceContext> const& context) = 0;
    virtual void forget_update() = 0;
};

// Whether someone is signed in: auth::AuthState holds a token at the moment of the call.
class SignInState {
public:
    virtual ~SignInState() = default;
    virtual bool has_token() const = 0;
};

// The scale factor of each monitor, in the order the window system lists them. May block while it asks the
// main thread.
class ScaleFactorSource {
public:
    virtual ~ScaleFactorSource() = default;
    virtual Result<std::vector<double>> scale_factors() = 0;
};

// The services of other parts of the agent that the connection starts, as the start-up wires them: managed
// state of the application. Each is called without a lock held and returns at once; one that is not wired (or
// an application without Neighbours) logs at DEBUG what it was given instead.
struct Neighbours {
    std::function<void(AppHandle const&)> update_menu;                   // menu::update_menu
    std::function<void(AppHandle const&)> forget_last_proxy_lookup;      // proxy::forget_last_lookup
    std::function<void(AppHandle const&)> retry_after_connection_change; // auth::retry_after_connection_change
    std::function<void(AppHandle const&)> send_connection_changed;       // UpdaterEvent::ConnectionChanged
    std::function<void(AppHandle const&, std::optional<http::TraceContext> const&)> spawn_token_refresh;
    std::function<void(AppHandle const&)> spawn_proxy_lookup; // After a failed connection.
};

// What the connection calls, through the application's Neighbours.
void update_menu(AppHandle const&);
void forget_last_proxy_lookup(AppHandle const&);
void retry_after_connection_change(AppHandle const&);
void send_connection_changed(AppHandle const&);
void spawn_token_refresh(AppHandle const&, std::optional<http::TraceContext> const& trace);
void spawn_proxy_lookup(AppHandle const&); // The reason "after a failed connection".

} // namespace larkspire::ws
