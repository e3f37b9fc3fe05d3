#if !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Beast's random numbers are our own (ws/beast.cpp): compile this file with BOOST_BEAST_SEPARATE_COMPILATION"
#endif
#include "support/bridge_client.h"

#include <array>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <sodium.h>

namespace larkspire::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char const byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string from_hex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t index = 0; index + 1 < hex.size(); index += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(index, 2)), nullptr, 16));
    return bytes;
}

std::string hmac_sha256_hex(std::string_view key, std::initializer_list<std::string_view> parts)
{
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<unsigned char const*>(key.data()), key.size());
    for (auto const part : parts)
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<unsigned char const*>(part.data()), part.size());
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac;
    crypto_auth_hmacsha256_final(&state, mac.data());
    return to_hex({ reinterpret_cast<char const*>(mac.data()), mac.size() });
}

struct BridgeClient::State {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> stream { context };
    beast::flat_buffer buffer;

    // Runs one operation to its end or until the timeout, which closes the socket.
    template <typename Start> beast::error_code run(std::chrono::milliseconds timeout, Start&& start)
    {
        beast::error_code result = asio::error::timed_out;
        bool done = false;
        start([&](beast::error_code error, auto&&...) {
            result = error;
            done = true;
        });
        context.restart();
        context.run_for(timeout);
        if (!done) {
            beast::get_lowest_layer(stream).cancel();
            context.restart();
            context.run();
        }
        return done ? result : beast::error_code(asio::error::timed_out);
    }
};

BridgeClient::BridgeClient(std::uint16_t port, std::optional<std::string> origin, std::chrono::milliseconds timeout,
    std::chrono::milliseconds before_upgrade)
    : m_state(std::make_unique<State>())
    , m_port(port)
{
    auto& stream = m_state->stream;
    beast::error_code error;
    beast::get_lowest_layer(stream).socket().connect({ asio::ip::address_v4::loopback(), port }, error);
    if (error)
        return;
    // A slow peer, as the bridge must bear it.
    std::this_thread::sleep_for(before_upgrade);
    stream.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (origin)
            request.set(http::field::origin, *origin);
    }));
    websocket::response_type response;
    error = m_state->run(timeout, [&](auto handler) { stream.async_handshake(response, "127.0.0.1", "/", handler); });
    m_status = response.result_int();
    if (!error)
        m_status = 101;
}

BridgeClient::~BridgeClient()
{
    beast::error_code ignored;
    beast::get_lowest_layer(m_state->stream).socket().close(ignored);
}

BridgeClient::Frame BridgeClient::read(std::chrono::milliseconds timeout)
{
    m_state->buffer.clear();
    auto const error
        = m_state->run(timeout, [&](auto handler) { m_state->stream.async_read(m_state->buffer, handler); });
    if (error == asio::error::timed_out)
        return { Frame::Kind::TimedOut, {} };
    if (error == websocket::error::closed)
        return { Frame::Kind::Closed, {} };
    if (error)
        return { Frame::Kind::Failed, error.message() };
    return { m_state->stream.got_text() ? Frame::Kind::Text : Frame::Kind::Binary,
        beast::buffers_to_string(m_state->buffer.data()) };
}

bool BridgeClient::send_text(std::string const& text)
{
    m_state->stream.text(true);
    return !m_state->run(
        std::chrono::seconds(10), [&](auto handler) { m_state->stream.async_write(asio::buffer(text), handler); });
}

bool BridgeClient::send_binary(std::string const& bytes)
{
    m_state->stream.binary(true);
    return !m_state->run(
        std::chrono::seconds(10), [&](auto handler) { m_state->stream.async_write(asio::buffer(bytes), handler); });
}

void BridgeClient::close()
{
    (void)m_state->run(std::chrono::seconds(10),
        [&](auto handler) { m_state->stream.async_close(websocket::close_code::normal, handler); });
}

std::string BridgeClient::answer_challenge(std::string_view key, std::string_view nonce)
{
    auto const frame = read();
    if (frame.kind != Frame::Kind::Text)
        return {};
    auto const challenge = nlohmann::json::parse(frame.text);
    m_agent_nonce = from_hex(challenge.at("nonce").get<std::string>());
    m_extension_nonce = std::string(nonce);
    char const port_bytes[2] = { static_cast<char>(m_port & 0xff), static_cast<char>(m_port >> 8) };
    auto const mac = hmac_sha256_hex(key, { "ext", { port_bytes, 2 }, m_agent_nonce, m_extension_nonce });
    (void)send_text(
        nlohmann::json { { "type", "auth" }, { "nonce", to_hex(m_extension_nonce) }, { "hmac", mac } }.dump());
    return m_agent_nonce;
}

std::string BridgeClient::expected_agent_mac(std::string_view key) const
{
    return hmac_sha256_hex(key, { "app", m_extension_nonce, m_agent_nonce });
}

} // namespace larkspire::test
