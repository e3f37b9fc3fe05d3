// The backend connection as the set-up starts it: the session handle with its command channel, and the
// supervisor task over the real transports (the pinned WebSocket, the HTTP fallback), signed in while the access
// token source holds a token, handing the backend's events to the execution thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/app_handle.h"
#include "base/result.h"
#include "http/trace.h"
#include "ws/access_token.h"
#include "ws/neighbours.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::ws {

// Starts a refresh of a token the backend rejected and returns at once (auth::spawn_refresh); the trace is the
// rejected request's, when there is one.
using TokenRefresh = std::function<void(std::optional<http::TraceContext> const&)>;

// Manages the application's SessionHandle and starts the supervisor on `runtime`, where it runs until the runtime
// stops, handing the backend's events to `sinks`. The settings store's path must be set (wsLastFallback, the
// identity and the unconfirmed completions live beside it). `scale_factors`, when given, is borrowed and must outlive
// the runtime's stop. Called once: fails, starting nothing, when a SessionHandle is managed already.
Result<> start_backend_connection(AppHandle const& app, Runtime& runtime, std::shared_ptr<EventSinks> sinks,
    AccessToken access_token, TokenRefresh refresh, ScaleFactorSource* scale_factors = nullptr);

} // namespace larkspire::ws
