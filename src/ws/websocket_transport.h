// One attempt of the backend's WebSocket: the upgrade of "{base}/ws" over TLS with the backend's pinned key
// (through an HTTP CONNECT tunnel when the clients use a proxy), with the access token, a fresh traceparent and
// the user agent, under one deadline; then texts both ways until the connection ends. It reports to the
// supervisor, in this order, either one WebSocketFailed, or WebSocketOpened, WebSocketText…, WebSocketClosed.
// Liveness is the supervisor's: the task sends no pings and reads without a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "http/client.h"
#include "ws/access_token.h"
#include "ws/supervisor_event.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::ws {

struct WebSocketOptions {
    // The settings of the backend clients (pinning verifier, proxy, user agent, loopback hosts); run on the
    // blocking pool, since reading the stored proxy may wait.
    std::function<Result<http::ClientBuilder>()> build_client;
    AccessToken access_token;
    // TCP connection, proxy tunnel and TLS handshake.
    std::chrono::milliseconds connect_timeout { std::chrono::seconds(10) };
    // The whole attempt from the task's start: client settings, connection and upgrade.
    std::chrono::milliseconds deadline { std::chrono::seconds(10) };
};

// The options of the agent: http::build_client with the application's proxy, the given token source.
WebSocketOptions websocket_options(AppHandle const&, AccessToken);

// The handle of a running attempt. Dropping it lets the task run on to its end.
class WebSocketTask {
public:
    struct State;
    explicit WebSocketTask(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // Ends the task at its current wait without a further report; an open socket is dropped without a Close
    // frame. Any thread; returns at once.
    void abort() const;

private:
    friend boost::asio::awaitable<void> connect_websocket(Runtime&, WebSocketOptions, EventSender, std::uint64_t);

    std::shared_ptr<State> m_state;
};

// Starts attempt `attempt` on the runtime, on a strand of its own. Any thread.
WebSocketTask start_websocket(Runtime&, WebSocketOptions, EventSender events, std::uint64_t attempt);

// The same as a coroutine that ends when the attempt ends; a terminal cancellation of its wait aborts the
// attempt (the coroutine then ends at once, without a further report).
boost::asio::awaitable<void> connect_websocket(Runtime&, WebSocketOptions, EventSender events, std::uint64_t attempt);

} // namespace larkspire::ws
