// The localhost bridge: the WebSocket server on 127.0.0.1 through which an extension whose native messaging is
// blocked reaches the agent. One process-wide bridge, started on first use and never stopped; each connection
// proves the bridge key or the one-time pairing token and then joins the IpcListener as a client.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "native_messaging/browser_type.h"
#include "native_messaging/listener.h"

namespace larkspire::native_messaging {

// CHROME and EDGE: the browsers whose extension may use the bridge.
bool uses_localhost_bridge(BrowserType);

} // namespace larkspire::native_messaging

namespace larkspire::native_messaging::bridge {

using Bytes32 = std::array<std::byte, 32>;

inline constexpr std::uint16_t first_port = 43631;
inline constexpr std::uint16_t port_count = 10;
inline constexpr std::chrono::seconds pairing_token_lifetime { 120 };

// Who proves in the MACs: the agent's label is the IPC handshake's; the extension's is its own.
inline constexpr std::string_view extension_label = "ext";

struct PairingState {
    std::optional<std::chrono::steady_clock::time_point> expires;
    std::optional<Bytes32> token;
    bool used = false;
};

struct BridgeConfig {
    std::uint16_t first_port = bridge::first_port;
    std::uint16_t port_count = bridge::port_count;
    // The extension whose origin the bridge admits and whose pair.html the pairing opens.
    std::string extension_id;
    // Bounds the handshake and the authentication together, from the accept; and the closing handshake.
    std::chrono::milliseconds handshake_deadline = std::chrono::milliseconds(5000);
    // A WebSocket ping goes out this long after the previous one; no pong within it closes the connection.
    std::chrono::milliseconds ping_interval = std::chrono::seconds(20);
    // Connections served at once, so that a flood can't exhaust the threads. When all are taken, the oldest one that
    // has not authenticated makes room for the new one (at most as many again are on their way out then); when none
    // can, the new one is closed at the accept.
    std::size_t max_connections = 64;
    // The ", native messaging host: …" diagnostics of an unpaired extension's browser; none without it.
    std::function<std::string(BrowserType)> diagnose;
    StartThread start_thread = start_detached_thread;
};

// The config of the agent: the build's second extension id, the fixed ports.
BridgeConfig default_config();

class LocalhostBridge {
public:
    LocalhostBridge(BridgeConfig config, Bytes32 key, std::uint16_t port);

    BridgeConfig const& config() const { return m_config; }
    Bytes32 const& key() const { return m_key; }
    std::uint16_t port() const { return m_port; }

    std::atomic<std::uint64_t> connections { 0 };
    std::atomic<std::uint64_t> auth_attempts { 0 };
    std::atomic<std::size_t> active_connections { 0 };

    std::mutex pairing_mutex;
    PairingState pairing; // Guarded by pairing_mutex.

    // A new token (32 random bytes, valid 120 s, unused), replacing any earlier one.
    Bytes32 make_pairing_token();
    // The token goes; `used` stays as it is.
    void cancel_pairing_token();
    bool pairing_token_used();

    // The connections that have not authenticated, oldest first, each with the way to close it on its own thread.
    // A connection leaves the list when it authenticates or ends, before what `give_way` reaches goes.
    std::uint64_t add_unauthenticated(std::function<void()> give_way);
    void remove_unauthenticated(std::uint64_t);
    // Closes the oldest unauthenticated connection (it leaves the list); false when there is none.
    bool make_room();

private:
    BridgeConfig m_config;
    Bytes32 m_key;
    std::uint16_t m_port;
    std::mutex m_unauthenticated_mutex;
    std::list<std::pair<std::uint64_t, std::function<void()>>> m_unauthenticated; // Guarded by the mutex.
    std::uint64_t m_next_unauthenticated = 0;                                     // Guarded by the mutex.
};

// The process's bridge: started by the first successful call, returned by every later one (whose arguments are
// then ignored). None, with the reason logged, when no port of the range binds. Any thread.
std::shared_ptr<LocalhostBridge> start(std::shared_ptr<IpcListener>);
std::shared_ptr<LocalhostBridge> start(std::shared_ptr<IpcListener>, BridgeConfig);

// The process's bridge once one has started; none before. Never starts one. Any thread.
std::shared_ptr<LocalhostBridge> running();

// A bridge of its own, outside the process's slot, for tests that need several.
std::shared_ptr<LocalhostBridge> start_unshared(std::shared_ptr<IpcListener>, BridgeConfig);

// "chrome-extension://{id}" once per browser that uses the bridge, in BrowserType order.
std::vector<std::string> allowed_origins(std::string_view extension_id);

// "chrome-extension://{id}/pair.html#port={port}&token={64 hex}".
std::string pairing_url(std::string_view extension_id, std::uint16_t port, Bytes32 const& token);

} // namespace larkspire::native_messaging::bridge
