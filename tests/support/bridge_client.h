// The extension's side of the localhost bridge for tests: a WebSocket client on 127.0.0.1 that sends an Origin of
// the test's choice, reads with deadlines, and computes the MACs itself with libsodium.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::test {

// HMAC-SHA-256 with `key` over the parts in order; lower-case hex.
std::string hmac_sha256_hex(std::string_view key, std::initializer_list<std::string_view> parts);
std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);

class BridgeClient {
public:
    struct Frame {
        enum class Kind { Text, Binary, Closed, TimedOut, Failed } kind;
        std::string text; // The message, or the error.
    };

    // Connects and asks for the upgrade, `before_upgrade` after the connection; `origin` none sends no Origin header.
    BridgeClient(std::uint16_t port, std::optional<std::string> origin,
        std::chrono::milliseconds timeout = std::chrono::seconds(10),
        std::chrono::milliseconds before_upgrade = std::chrono::milliseconds(0));
    ~BridgeClient();
    BridgeClient(BridgeClient const&) = delete;
    BridgeClient& operator=(BridgeClient const&) = delete;

    // 101 after an upgrade, else the answer's status (0 when none came).
    int status() const { return m_status; }
    std::uint16_t port() const { return m_port; }

    // Waits up to the timeout for one message; pings are answered while it reads.
    Frame read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool send_text(std::string const&);
    bool send_binary(std::string const&);
    // Sends a close frame and waits for the peer's.
    void close();

    // Reads auth_challenge and answers auth with the MAC under `key` (raw bytes) over the extension nonce
    // `nonce` (raw). Returns the agent nonce (raw), empty when no challenge came.
    std::string answer_challenge(std::string_view key, std::string_view nonce = "nonce-of-the-extension");
    // The MAC that auth_ok must carry for `key`, after answer_challenge.
    std::string expected_agent_mac(std::string_view key) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    int m_status = 0;
    std::uint16_t m_port;
    std::string m_agent_nonce;
    std::string m_extension_nonce;
};

} // namespace larkspire::test
