// The supervisor task (ws::supervisor::run): one loop on the task runtime that feeds the supervisor's state
// machine with its 1 s ticker, the commands of SessionHandle's channel and the reports of the transport tasks,
// serving whichever is ready in a random order so that none starves the others, and carries out the effects
// the machine answers with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/runtime.h"
#include "http/trace.h"
#include "ws/neighbours.h"
#include "ws/queue.h"
#include "ws/session.h"
#include "ws/supervisor_event.h"

namespace larkspire::ws {

// The transport tasks, each a coroutine that reports to `events` with the number it was given: one WebSocket
// connection attempt (ws::connect_websocket), one HTTP fallback poll (http_poll) or send (http_send). A
// WebSocket task is aborted by cancelling its awaits (terminal cancellation): it then ends at the wait it is in,
// without a further report. Poll and send tasks are never aborted.
struct TransportTasks {
    std::function<boost::asio::awaitable<void>(EventSender events, std::uint64_t attempt)> websocket;
    std::function<boost::asio::awaitable<void>(
        EventSender events, std::uint64_t generation, std::vector<std::string> ack_ids)>
        poll;
    std::function<boost::asio::awaitable<void>(EventSender events, std::uint64_t generation,
        std::vector<DueMessage> messages, std::vector<std::string> ack_ids)>
        send;
};

// What the task works with. The references are borrowed and must outlive the runtime's stop.
struct SupervisorTaskParts {
    AppHandle app; // Its SessionHandle is managed; the settings store's path is set.
    Runtime& runtime;
    TransportTasks transports;
    SignInState const& sign_in;
    EventSinks& sinks;
    ScaleFactorSource* scale_factors = nullptr; // None: the subscription leaves the monitors out.
    // Starts a refresh of the rejected token and returns at once; none: the sign-in's stand-in.
    std::function<void(std::optional<http::TraceContext> const&)> refresh_token {};
    // Keeps alive, for as long as the task, what the references above point to when the caller hands them over.
    std::shared_ptr<void const> owned {};
};

// Reads what the supervisor starts from (wsLastFallback, the stored identity, the completions an earlier run left
// unconfirmed), then starts the task on the runtime; it runs until the runtime stops. `commands` is the receiving
// end of SessionHandle's channel. Called once, by the set-up.
void start_supervisor(SupervisorTaskParts parts, Receiver<SessionCommand> commands);

} // namespace larkspire::ws
