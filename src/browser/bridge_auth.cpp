#include "browser/bridge_auth.h"

#include <source_location>

#include <fmt/format.h>

#include "logs/throttle_sites.h"
#include "native_messaging/handshake.h"
#include "native_messaging/ipc_wire.h"

namespace larkspire::native_messaging::bridge {

namespace {

std::string_view as_text(std::span<std::byte const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

std::string hex(std::string_view bytes)
{
    return hex_encode(std::as_bytes(std::span(bytes)));
}

// Throttled: a peer can guess again and again.
void log_token_rejection(std::string_view because, std::source_location location = std::source_location::current())
{
    logs::log_throttled(logs::sites::bridge_token_rejections, location,
        fmt::format("Localhost bridge rejected a connection, because {}", because));
}

} // namespace

std::string challenge_text(std::string_view agent_nonce)
{
    return json::dump(Json { { "app", "larkspire" }, { "nonce", hex(agent_nonce) },
        { "reason", "native_messaging_blocked" }, { "type", "auth_challenge" } });
}

std::string auth_ok_text(std::string_view agent_mac)
{
    return json::dump(Json { { "mac", agent_mac }, { "type", ipc::auth_ok_type } });
}

std::string pair_key_text(Bytes32 const& key)
{
    return json::dump(Json { { "data", Json { { "key", hex_encode(key) } } }, { "type", "pair_key" } });
}

std::string extension_mac(
    std::string_view key, std::uint16_t port, std::string_view agent_nonce, std::string_view extension_nonce)
{
    return ipc::hmac_hex(key, extension_label, port, agent_nonce, extension_nonce);
}

std::string agent_mac(std::string_view key, std::string_view agent_nonce, std::string_view extension_nonce)
{
    return ipc::hmac_hex(key, ipc::agent_label, std::nullopt, extension_nonce, agent_nonce);
}

bool same_mac(std::string_view given, std::string_view expected)
{
    if (given.size() != expected.size())
        return false;
    unsigned char gathered = 0;
    for (std::size_t index = 0; index < given.size(); ++index)
        gathered |= static_cast<unsigned char>(given[index] ^ expected[index]);
    return gathered == 0;
}

std::optional<Bytes32> check_pairing_token(LocalhostBridge& bridge, std::string_view mac, std::string_view agent_nonce,
    std::string_view extension_nonce, std::chrono::steady_clock::time_point now)
{
    std::lock_guard lock(bridge.pairing_mutex);
    auto& pairing = bridge.pairing;
    if (pairing.token) {
        if (pairing.expires && now > *pairing.expires) {
            log_token_rejection("the pairing token expired");
            return std::nullopt;
        }
        auto const token = *pairing.token;
        if (!same_mac(mac, extension_mac(as_text(token), bridge.port(), agent_nonce, extension_nonce))) {
            log_token_rejection("the key or pairing token is unknown");
            return std::nullopt;
        }
        pairing.token.reset();
        pairing.used = true;
        return token;
    }
    log_token_rejection(pairing.used ? "the pairing token was already used"
                                     : "there is no pairing token, it was cancelled or not created");
    return std::nullopt;
}

AuthOutcome judge_reply(LocalhostBridge& bridge, std::string_view reply_text, std::string_view agent_nonce,
    std::chrono::steady_clock::time_point now)
{
    auto reply = read_auth_reply(reply_text);
    if (!reply)
        return Rejected { fmt::format("the reply isn't valid: {}", reply.error().message) };
    if (auto const* unpaired = std::get_if<AuthReplyUnpaired>(&*reply)) {
        std::string diagnostics;
        if (unpaired->browser.is_string() && bridge.config().diagnose) {
            if (auto const type = browser_type_from_name(unpaired->browser.get<std::string>()))
                diagnostics = bridge.config().diagnose(*type);
        }
        auto const detail = fmt::format("{} version {}, native messaging error: {}, last pairing: {}{}",
            json::dump(unpaired->browser), json::dump(unpaired->extension_version), json::dump(unpaired->native_error),
            json::dump(unpaired->last_pairing), diagnostics);
        logs::log_throttled(logs::sites::bridge_pairing, std::source_location::current(),
            "An extension is waiting to be paired:", detail);
        return WaitingForPairing {};
    }
    auto const& auth = std::get<AuthReplyAuth>(*reply);
    bridge.auth_attempts.fetch_add(1);
    auto const extension_nonce = auth.nonce ? ipc::hex_decode(*auth.nonce) : std::nullopt;
    if (!extension_nonce)
        return Rejected { "the reply has no valid nonce" };
    if (!auth.hmac)
        return Rejected { "the reply has no hmac, the extension is too old" };
    auto const key = as_text(bridge.key());
    if (same_mac(*auth.hmac, extension_mac(key, bridge.port(), agent_nonce, *extension_nonce)))
        return Authenticated { false, agent_mac(key, agent_nonce, *extension_nonce) };
    auto const token = check_pairing_token(bridge, *auth.hmac, agent_nonce, *extension_nonce, now);
    if (!token)
        return Rejected { "the extension used a wrong key or pairing token" };
    return Authenticated { true, agent_mac(as_text(*token), agent_nonce, *extension_nonce) };
}

} // namespace larkspire::native_messaging::bridge
