// The bridge's authentication of one connection, apart from its socket: the challenge and answers it sends, the
// extension's reply as read from text, both MACs, the pairing-token check, and the decision on a reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"
#include "base/result.h"
#include "browser/localhost_bridge.h"

namespace larkspire::native_messaging::bridge {

struct AuthReplyAuth {
    std::optional<std::string> nonce; // Hexadecimal text, as sent.
    std::optional<std::string> hmac;
};
struct AuthReplyUnpaired {
    Json browser;
    Json extension_version;
    Json native_error;
    Json last_pairing;
};
using AuthReply = std::variant<AuthReplyAuth, AuthReplyUnpaired>;

// One JSON object tagged by `type` ("auth" or "unpaired"), white space around it allowed; a repeated member is
// an error. The error text is the reader's ("missing field `type`").
Result<AuthReply> read_auth_reply(std::string_view text);

// The messages the agent sends, members in name order. Nonces and keys are raw bytes.
std::string challenge_text(std::string_view agent_nonce);
std::string auth_ok_text(std::string_view agent_mac);
std::string pair_key_text(Bytes32 const& key);

// HMAC-SHA-256 with `key`: over the extension's label, the port (little-endian), the agent nonce and the
// extension nonce; and over the agent's label, the extension nonce and the agent nonce. Lower-case hex.
std::string extension_mac(
    std::string_view key, std::uint16_t port, std::string_view agent_nonce, std::string_view extension_nonce);
std::string agent_mac(std::string_view key, std::string_view agent_nonce, std::string_view extension_nonce);
// Equal length, then every byte pair looked at: the time doesn't tell how much matched.
bool same_mac(std::string_view given, std::string_view expected);

// Under the pairing mutex: the token when `mac` verifies with it (it is consumed), else none, with the rejection
// logged. `now` is compared with the token's expiry (at exactly `expires` it is still valid).
std::optional<Bytes32> check_pairing_token(LocalhostBridge&, std::string_view mac, std::string_view agent_nonce,
    std::string_view extension_nonce, std::chrono::steady_clock::time_point now);

struct Rejected {
    std::string reason;
};
struct WaitingForPairing { };
struct Authenticated {
    bool with_token = false;
    std::string agent_mac; // For auth_ok, under the key that verified.
};
using AuthOutcome = std::variant<Rejected, WaitingForPairing, Authenticated>;

// The decision on the reply's text: counts the auth attempts, logs an unpaired extension (throttled) and consumes
// the token it verifies with. `now` as for check_pairing_token.
AuthOutcome judge_reply(LocalhostBridge&, std::string_view reply_text, std::string_view agent_nonce,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

} // namespace larkspire::native_messaging::bridge
