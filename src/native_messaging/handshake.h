// The challenge-response handshake on a new IPC connection: the host and the agent each prove that they know
// the listener's key and mean the listener's port, before any Message is taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "native_messaging/ipc_wire.h"
#include "platform/loopback.h"

namespace larkspire::native_messaging::ipc {

// The host's bound on each read of its handshake.
inline constexpr std::chrono::milliseconds handshake_read_timeout { 5000 };
// The agent's bound on a whole handshake, counted from the accept: a peer that trickles its bytes can't hold a
// connection longer.
inline constexpr std::chrono::milliseconds handshake_deadline { 5000 };

// Who proves: the host's label has 4 bytes, the agent's 3; the same in both ends.
inline constexpr std::string_view host_label = "host";
inline constexpr std::string_view agent_label = "app";

// HMAC-SHA-256 with `key` over label, the port (2 bytes little-endian, when given), first and second; 64
// lower-case hex digits.
std::string hmac_hex(std::string_view key, std::string_view label, std::optional<std::uint16_t> port,
    std::string_view first, std::string_view second);

// The type of the agent's answer to a valid auth.
inline constexpr std::string_view auth_ok_type = "auth_ok";

// The agent's side on an accepted connection, from the challenge to auth_ok, all of it before `deadline`; the
// deadline is removed on success. The error is the reason for the rejection; nothing more is sent then.
IoResult<> run_agent_handshake(
    platform::LoopbackConnection&, ListenerKey const& key, std::chrono::steady_clock::time_point deadline);

// The host's place for its connection to the agent, which other threads write to.
struct ConnectionSlot {
    std::mutex mutex;
    std::optional<platform::LoopbackConnection> connection;
};

// The host's side: reads the marker, connects to its port and runs the handshake. On success the slot holds a
// duplicate of the connection (the one before closed) and the connection itself is returned for reading; on
// failure the slot is left as it was.
IoResult<platform::LoopbackConnection> connect(ConnectionSlot&, std::filesystem::path const& marker);

} // namespace larkspire::native_messaging::ipc
