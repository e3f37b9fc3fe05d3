#include "native_messaging/handshake.h"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

#include "base/random.h"

namespace larkspire::native_messaging::ipc {

namespace {

std::string_view as_text(std::span<std::byte const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

std::string random_nonce()
{
    std::array<std::byte, 32> nonce;
    random_bytes(nonce);
    return std::string(as_text(nonce));
}

std::string hex(std::string_view bytes)
{
    return bridge::hex_encode(std::as_bytes(std::span(bytes)));
}

// Always visits every character of equally long texts.
bool same_proof(std::string_view given, std::string_view expected)
{
    return given.size() == expected.size() && sodium_memcmp(given.data(), expected.data(), given.size()) == 0;
}

IoResult<Json> read_handshake_frame(platform::LoopbackConnection& connection)
{
    auto frame = read_frame(connection, handshake_frame_limit);
    if (!frame)
        return std::unexpected(frame.error());
    if (!*frame)
        return io_error(IoErrorKind::Other, "closed during the handshake");
    return std::move(**frame);
}

IoResult<std::string> text_member(Json const& value, char const* name)
{
    if (value.is_object()) {
        if (auto found = value.find(name); found != value.end() && found->is_string())
            return found->get<std::string>();
    }
    return io_error(IoErrorKind::InvalidData, fmt::format("handshake without {}", name));
}

IoResult<std::string> nonce_member(Json const& value)
{
    auto text = text_member(value, "nonce");
    if (!text)
        return text;
    auto nonce = hex_decode(*text);
    if (!nonce)
        return io_error(IoErrorKind::InvalidData, "invalid nonce");
    return std::move(*nonce);
}

} // namespace

std::string hmac_hex(std::string_view key, std::string_view label, std::optional<std::uint16_t> port,
    std::string_view first, std::string_view second)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<unsigned char const*>(key.data()), key.size());
    auto const add = [&](std::string_view bytes) {
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    };
    add(label);
    if (port) {
        char const port_bytes[2] = { static_cast<char>(*port & 0xff), static_cast<char>(*port >> 8) };
        add({ port_bytes, 2 });
    }
    add(first);
    add(second);
    std::array<std::byte, crypto_auth_hmacsha256_BYTES> mac;
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
    return bridge::hex_encode(mac);
}

IoResult<> run_agent_handshake(platform::LoopbackConnection& connection, ListenerKey const& key_bytes,
    std::chrono::steady_clock::time_point deadline)
{
    auto const key = as_text(key_bytes);
    connection.set_read_deadline(deadline);
    auto const port = connection.local_port();
    if (!port)
        return std::unexpected(port.error());
    auto const agent_nonce = random_nonce();
    if (auto sent = write_frame(connection, Json { { "nonce", hex(agent_nonce) }, { "type", "challenge" } }); !sent)
        return sent;
    auto const auth = read_handshake_frame(connection);
    if (!auth)
        return std::unexpected(auth.error());
    auto const host_nonce = nonce_member(*auth);
    if (!host_nonce)
        return std::unexpected(host_nonce.error());
    auto const expected = hmac_hex(key, host_label, *port, agent_nonce, *host_nonce);
    auto const mac = text_member(*auth, "mac");
    if (!mac)
        return std::unexpected(mac.error());
    if (!same_proof(*mac, expected))
        return io_error(IoErrorKind::InvalidData, "the host used another key or port");
    auto const proof = hmac_hex(key, agent_label, *port, *host_nonce, agent_nonce);
    if (auto sent = write_frame(connection, Json { { "mac", proof }, { "type", auth_ok_type } }); !sent)
        return sent;
    connection.set_read_deadline(std::nullopt);
    return {};
}

IoResult<platform::LoopbackConnection> connect(ConnectionSlot& slot, std::filesystem::path const& marker_file)
{
    auto const marker = read_marker(marker_file);
    if (!marker)
        return std::unexpected(marker.error());
    auto const key = hex_decode(marker->key);
    if (!key)
        return io_error(IoErrorKind::InvalidData, "The IPC marker has an invalid key");
    auto connection = platform::LoopbackConnection::connect(marker->port);
    if (!connection)
        return connection;
    // The connection closes with `connection` on every early return.
    if (auto set = connection->set_receive_timeout(handshake_read_timeout); !set)
        return std::unexpected(set.error());
    auto const port = connection->peer_port();
    if (!port)
        return std::unexpected(port.error());
    auto const challenge = read_handshake_frame(*connection);
    if (!challenge)
        return std::unexpected(challenge.error());
    auto const agent_nonce = nonce_member(*challenge);
    if (!agent_nonce)
        return std::unexpected(agent_nonce.error());
    auto const host_nonce = random_nonce();
    auto const proof = hmac_hex(*key, host_label, *port, *agent_nonce, host_nonce);
    if (auto sent
        = write_frame(*connection, Json { { "mac", proof }, { "nonce", hex(host_nonce) }, { "type", "auth" } });
        !sent)
        return std::unexpected(sent.error());
    auto const ok = read_handshake_frame(*connection);
    if (!ok)
        return std::unexpected(ok.error());
    auto const mac = text_member(*ok, "mac");
    if (!mac)
        return std::unexpected(mac.error());
    if (!same_proof(*mac, hmac_hex(*key, agent_label, *port, host_nonce, *agent_nonce)))
        return io_error(IoErrorKind::InvalidData, "the app used another key");
    if (auto set = connection->set_receive_timeout(std::nullopt); !set)
        return std::unexpected(set.error());
    auto duplicate = connection->duplicate();
    if (!duplicate)
        return std::unexpected(duplicate.error());
    std::lock_guard lock(slot.mutex);
    if (slot.connection)
        slot.connection->close();
    slot.connection = std::move(*duplicate);
    return connection;
}

} // namespace larkspire::native_messaging::ipc
