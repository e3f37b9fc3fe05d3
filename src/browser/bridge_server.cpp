// The bridge's sockets, the one file of the module that includes Beast. Every bounded wait is an asynchronous
// operation on the connection's own io_context: Asio's blocking reads ignore socket time-outs.
#if !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Beast's random numbers are our own (ws/beast.cpp): compile this file with BOOST_BEAST_SEPARATE_COMPILATION"
#endif
#include <deque>
#include <source_location>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/channel.h"
#include "base/random.h"
#include "browser/bridge_auth.h"
#include "browser/localhost_bridge.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "native_messaging/extension_message.h"

namespace larkspire::native_messaging {

bool uses_localhost_bridge(BrowserType type)
{
    return type == BrowserType::Chrome || type == BrowserType::Edge;
}

} // namespace larkspire::native_messaging

namespace larkspire::native_messaging::bridge {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Stream = websocket::stream<beast::tcp_stream>;
using namespace std::chrono_literals;

constexpr char target[] = "larkspire_app_lib::native_messaging::bridge";
constexpr std::size_t handshake_message_limit = 4096;
constexpr std::size_t buffer_bytes = 128 * 1024;
constexpr std::size_t message_limit = 64 * 1024 * 1024;
constexpr auto pass_interval = 10ms;
constexpr std::size_t max_waiting_pongs = 256;
constexpr std::string_view pong_text = "Response from the Larkspire app over localhost.";

// The varying part goes in the suffix: a flood of failures whose texts differ is still held to a few lines.
void warn(
    std::string_view message, std::string_view detail, std::source_location location = std::source_location::current())
{
    logs::log_throttled(logs::sites::bridge_warnings, location, message, detail);
}

void handshake_failed(std::string_view reason, std::source_location location = std::source_location::current())
{
    warn("Localhost bridge handshake failed:", reason, location);
}

std::string port_list(std::vector<std::uint16_t> const& ports)
{
    return fmt::format("[{}]", fmt::join(ports, ", "));
}

std::string_view as_text(std::span<std::byte const> bytes)
{
    return { reinterpret_cast<char const*>(bytes.data()), bytes.size() };
}

// Runs one asynchronous operation of the connection to its end; the error it gave.
template <typename Start> beast::error_code run_one(asio::io_context& context, Start&& start)
{
    beast::error_code result;
    bool done = false;
    start([&](beast::error_code error, auto&&...) {
        result = error;
        done = true;
    });
    context.restart();
    while (!done && context.run_one() > 0) { }
    return done ? result : beast::error_code(asio::error::operation_aborted);
}

// The first Origin value as printable ASCII and tabs; anything else makes it empty.
std::string origin_of(http::request<http::string_body> const& request)
{
    auto const found = request.find(http::field::origin);
    if (found == request.end())
        return {};
    std::string_view const value = found->value();
    for (char const character : value) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7e))
            return {};
    }
    return std::string(value);
}

// The agent's messages towards one extension: any thread pushes, the connection's context writes. Its
// listener posts to that context; once closed nothing is posted any more.
using OutgoingQueue = Channel<Message, Overflow::Unbounded>;

// What the loop writes, one after the other: Beast allows one write at a time.
struct TextFrame {
    std::string text;
    bool pong = false; // A pong's failure is ignored.
};
struct PingFrame { };
struct CloseFrame { };
using Outgoing = std::variant<TextFrame, PingFrame, CloseFrame>;

class MessageLoop {
public:
    MessageLoop(asio::io_context& context, Stream& stream, std::shared_ptr<IpcClient> client,
        std::shared_ptr<IpcListener> listener, OutgoingQueue& queue, std::chrono::milliseconds ping_interval,
        std::chrono::milliseconds close_bound)
        : m_context(context)
        , m_stream(stream)
        , m_client(std::move(client))
        , m_listener(std::move(listener))
        , m_queue(queue)
        , m_ping_interval(ping_interval)
        , m_close_bound(close_bound)
        , m_tick(context)
        , m_close_limit(context)
        , m_last_ping(std::chrono::steady_clock::now())
    {
    }

    void run()
    {
        m_stream.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong)
                m_ping_outstanding = false;
        });
        read_next();
        pass();
        m_context.restart();
        m_context.run();
        m_stream.control_callback();
    }

    // Posted by the queue; runs on the context.
    void drain()
    {
        if (m_ended || m_closing)
            return;
        for (auto& message : m_queue.take_all())
            m_writes.emplace_back(TextFrame { message.write_json() });
        write_next();
    }

private:
    void pass()
    {
        if (m_ended)
            return;
        auto const now = std::chrono::steady_clock::now();
        if (!m_closing) {
            if (!m_client->connected()) {
                LOG_DEBUG(target, "Localhost connection {} was replaced, closing it", m_client->id());
                close_gracefully();
            } else if (!m_ping_outstanding && now - m_last_ping >= m_ping_interval) {
                m_last_ping = now;
                m_ping_outstanding = true;
                m_writes.emplace_back(PingFrame {});
                write_next();
            } else if (m_ping_outstanding && now - m_last_ping > m_ping_interval) {
                LOG_DEBUG(target, "Localhost connection {} gave no pong, closing it", m_client->id());
                close_gracefully();
            }
            drain();
        }
        m_tick.expires_after(pass_interval);
        m_tick.async_wait([this](beast::error_code error) {
            if (!error)
                pass();
        });
    }

    void close_gracefully()
    {
        m_closing = true;
        // A peer that reads nothing must not hold the closing up for ever. The stream's own expiry would not reach
        // the read that is already waiting, which the closing handshake waits for.
        m_close_limit.expires_after(m_close_bound);
        m_close_limit.async_wait([this](beast::error_code error) {
            if (!error)
                end();
        });
        m_writes.emplace_back(CloseFrame {});
        write_next();
    }

    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        m_tick.cancel();
        m_close_limit.cancel();
        beast::error_code ignored;
        beast::get_lowest_layer(m_stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(m_stream).close();
    }

    void write_next()
    {
        if (m_writing || m_writes.empty() || m_ended)
            return;
        m_writing = true;
        auto done = [this](beast::error_code error, auto&&...) {
            m_writing = false;
            auto const item = std::move(m_writes.front());
            m_writes.pop_front();
            if (auto const* text = std::get_if<TextFrame>(&item); text != nullptr && text->pong)
                --m_waiting_pongs;
            if (std::holds_alternative<CloseFrame>(item)) {
                end();
                return;
            }
            if (error) {
                auto const* text = std::get_if<TextFrame>(&item);
                if (text == nullptr || !text->pong) {
                    end();
                    return;
                }
            }
            write_next();
        };
        auto& item = m_writes.front();
        if (auto* text = std::get_if<TextFrame>(&item)) {
            m_stream.text(true);
            m_stream.async_write(asio::buffer(text->text), std::move(done));
        } else if (std::holds_alternative<PingFrame>(item)) {
            m_stream.async_ping({}, std::move(done));
        } else {
            m_stream.async_close(websocket::close_code::none, std::move(done));
        }
    }

    void read_next()
    {
        m_stream.async_read(m_buffer, [this](beast::error_code error, std::size_t) {
            if (error) {
                // After our own close frame the read ends with it; a peer's close frame ends without a record.
                if (!m_ended && !m_closing && error != websocket::error::closed)
                    LOG_DEBUG(target, "Localhost connection {} ended: {}", m_client->id(), error.message());
                end();
                return;
            }
            if (m_stream.got_text() && !m_closing)
                handle_text(beast::buffers_to_string(m_buffer.data()));
            m_buffer.consume(m_buffer.size());
            if (!m_ended)
                read_next();
        });
    }

    void handle_text(std::string const& text)
    {
        auto document = json::parse_document(text);
        auto message = document ? host::read_extension_message(std::move(*document))
                                : Result<host::ExtensionMessage>(std::unexpected(document.error()));
        if (!message) {
            LOG_ERROR(target, "Invalid message from extension over localhost: {}", message.error().message);
            return;
        }
        if (std::holds_alternative<host::Ping>(message->type)) {
            // The pongs wait for the socket: a peer that pings and never reads would have them pile up.
            if (m_waiting_pongs >= max_waiting_pongs) {
                LOG_DEBUG(target, "Localhost connection {} ended: {}", m_client->id(),
                    "the extension reads none of its answers");
                end();
                return;
            }
            ++m_waiting_pongs;
            m_writes.emplace_back(TextFrame { json::dump(host::pong_reply(pong_text, true)), true });
            write_next();
        } else if (auto const* forwarded = std::get_if<host::Forwarded>(&message->type)) {
            auto handed = Message::create(std::string(host::type_text(forwarded->kind)), std::move(message->data));
            handed.response_to = std::move(message->id);
            m_listener->handle_message(m_client, std::move(handed));
        } else if (auto const* unknown = std::get_if<host::Unknown>(&message->type)) {
            LOG_WARNING(target, "Unknown message type from extension over localhost: {}", unknown->text);
        }
    }

    asio::io_context& m_context;
    Stream& m_stream;
    std::shared_ptr<IpcClient> m_client;
    std::shared_ptr<IpcListener> m_listener;
    OutgoingQueue& m_queue;
    std::chrono::milliseconds m_ping_interval;
    std::chrono::milliseconds m_close_bound;
    asio::steady_timer m_tick;
    asio::steady_timer m_close_limit;
    beast::flat_buffer m_buffer;
    std::deque<Outgoing> m_writes;
    std::chrono::steady_clock::time_point m_last_ping;
    std::size_t m_waiting_pongs = 0; // Pongs in m_writes.
    bool m_ping_outstanding = false;
    bool m_writing = false;
    bool m_closing = false;
    bool m_ended = false;
};

// Sends a close frame before the deadline and drops the socket; failures don't matter any more.
void close_rejected(asio::io_context& context, Stream& stream, std::chrono::steady_clock::time_point deadline)
{
    beast::get_lowest_layer(stream).expires_at(deadline);
    (void)run_one(context, [&](auto handler) { stream.async_close(websocket::close_code::none, handler); });
    beast::get_lowest_layer(stream).close();
}

// One accepted connection, from the accept thread to its own.
struct Accepted {
    std::chrono::steady_clock::time_point deadline; // Of the handshake and the authentication.
    asio::io_context context { 1 };
    tcp::socket socket { context };
    // Only the connection's own thread touches these, the close that makes room included: it runs on the context.
    beast::tcp_stream* stream = nullptr;
    bool authenticated = false;
    bool gave_way = false;
};

// Leaves the bridge's list of unauthenticated connections when the connection authenticates or ends.
class Unauthenticated {
public:
    Unauthenticated(LocalhostBridge& bridge, std::uint64_t id)
        : m_bridge(bridge)
        , m_id(id)
    {
    }
    ~Unauthenticated() { m_bridge.remove_unauthenticated(m_id); }
    Unauthenticated(Unauthenticated const&) = delete;
    Unauthenticated& operator=(Unauthenticated const&) = delete;
    void authenticated() { m_bridge.remove_unauthenticated(m_id); }

private:
    LocalhostBridge& m_bridge;
    std::uint64_t m_id;
};

void handle_connection(std::shared_ptr<LocalhostBridge> const& bridge, Accepted& accepted,
    Unauthenticated& unauthenticated, std::shared_ptr<IpcListener> const& listener)
{
    auto& context = accepted.context;
    auto const& config = bridge->config();
    auto const deadline = accepted.deadline;
    auto const origins = allowed_origins(config.extension_id);
    Stream stream(std::move(accepted.socket));
    auto& tcp_stream = beast::get_lowest_layer(stream);
    accepted.stream = &tcp_stream;
    auto const fail = [&](std::string const& reason, std::source_location location = std::source_location::current()) {
        handshake_failed(accepted.gave_way
                ? fmt::format("it made room for a newer connection, all {} were taken", config.max_connections)
                : reason,
            location);
    };

    // One deadline for every step: a peer that sends a byte now and then can't hold the connection longer.
    tcp_stream.expires_at(deadline);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    if (auto error = run_one(context, [&](auto handler) { http::async_read(tcp_stream, buffer, request, handler); })) {
        fail(error.message());
        return;
    }
    if (std::ranges::find(origins, origin_of(request)) == origins.end()) {
        http::response<http::empty_body> refusal { http::status::forbidden, request.version() };
        (void)run_one(context, [&](auto handler) { http::async_write(tcp_stream, refusal, handler); });
        fail("HTTP error: 403 Forbidden");
        return;
    }
    stream.read_message_max(handshake_message_limit);
    stream.write_buffer_bytes(buffer_bytes);
    stream.auto_fragment(false);
    if (auto error = run_one(context, [&](auto handler) { stream.async_accept(request, handler); })) {
        fail(error.message());
        return;
    }

    std::array<std::byte, 32> nonce_bytes;
    random_bytes(nonce_bytes);
    auto const agent_nonce = std::string(as_text(nonce_bytes));
    auto const challenge = challenge_text(agent_nonce);
    stream.text(true);
    if (auto error = run_one(context, [&](auto handler) { stream.async_write(asio::buffer(challenge), handler); })) {
        fail(fmt::format("sending the challenge failed: {}", error.message()));
        close_rejected(context, stream, deadline);
        return;
    }
    beast::flat_buffer reply;
    auto const read_error = run_one(context, [&](auto handler) { stream.async_read(reply, handler); });
    if (read_error == websocket::error::closed || (!read_error && !stream.got_text())) {
        fail("the reply isn't text");
        close_rejected(context, stream, deadline);
        return;
    }
    if (read_error) {
        fail(fmt::format("no reply: {}", read_error.message()));
        close_rejected(context, stream, deadline);
        return;
    }
    auto const outcome = judge_reply(*bridge, beast::buffers_to_string(reply.data()), agent_nonce);
    if (auto const* rejected = std::get_if<Rejected>(&outcome)) {
        fail(rejected->reason);
        close_rejected(context, stream, deadline);
        return;
    }
    if (std::holds_alternative<WaitingForPairing>(outcome)) {
        close_rejected(context, stream, deadline);
        return;
    }
    // From here on it keeps its slot.
    accepted.authenticated = true;
    unauthenticated.authenticated();
    auto const& authenticated = std::get<Authenticated>(outcome);
    stream.read_message_max(message_limit);
    auto const confirmation = auth_ok_text(authenticated.agent_mac);
    if (auto error = run_one(context, [&](auto handler) { stream.async_write(asio::buffer(confirmation), handler); })) {
        fail(fmt::format("sending the confirmation failed: {}", error.message()));
        close_rejected(context, stream, deadline);
        return;
    }

    auto queue = std::make_shared<OutgoingQueue>();
    MessageLoop* loop = nullptr;
    // A wake-up that runs before the loop has begun (during the pair_key write) leaves the queue to the first pass.
    queue->set_listener([&context, &loop] {
        asio::post(context, [&loop] {
            if (loop != nullptr)
                loop->drain();
        });
    });
    auto const client = listener->add_localhost_client([queue](Message message) { return queue->push(message); });
    if (authenticated.with_token) {
        LOG_INFO(target, "Extension paired over localhost connection {}", client->id());
        auto const key_message = pair_key_text(bridge->key());
        (void)run_one(context, [&](auto handler) { stream.async_write(asio::buffer(key_message), handler); });
    }
    tcp_stream.expires_never();
    MessageLoop running(context, stream, client, listener, *queue, config.ping_interval, config.handshake_deadline);
    loop = &running;
    (void)client->send(Message::create("identify", Json::object()));
    running.run();
    queue->close();
    listener->remove_client(client);
}

struct ConnectionCount {
    LocalhostBridge& bridge;
    ~ConnectionCount() { bridge.active_connections.fetch_sub(1); }
};

// Whether a new connection may be served: a free slot, or the oldest unauthenticated connection makes room.
bool admit(LocalhostBridge& bridge)
{
    auto const active = bridge.active_connections.load();
    auto const bound = bridge.config().max_connections;
    if (active < bound)
        return true;
    return active < 2 * bound && bridge.make_room();
}

[[noreturn]] void accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<LocalhostBridge> bridge,
    std::shared_ptr<IpcListener> listener)
{
    while (true) {
        auto accepted = std::make_shared<Accepted>();
        beast::error_code error;
        acceptor->accept(accepted->socket, error);
        if (error) {
            warn("Localhost bridge could not accept a connection:", error.message());
            std::this_thread::sleep_for(100ms);
            continue;
        }
        accepted->deadline = std::chrono::steady_clock::now() + bridge->config().handshake_deadline;
        bridge->connections.fetch_add(1);
        // Only this thread adds connections, so the count can't grow between the check and the increment.
        if (!admit(*bridge)) {
            warn("Localhost bridge could not accept a connection:",
                fmt::format("{} connections are open already", bridge->config().max_connections));
            accepted->socket.close(error);
            continue;
        }
        bridge->active_connections.fetch_add(1);
        // The close runs on the connection's own thread, which alone uses its socket; the list lets go of the
        // connection before its context goes.
        auto const id = bridge->add_unauthenticated([raw = accepted.get()] {
            asio::post(raw->context, [raw] {
                if (raw->authenticated || raw->stream == nullptr)
                    return;
                raw->gave_way = true;
                raw->stream->close();
            });
        });
        auto started = bridge->config().start_thread([bridge, accepted, listener, id] {
            ConnectionCount const count { *bridge };
            Unauthenticated listed(*bridge, id);
            handle_connection(bridge, *accepted, listed, listener);
        });
        if (!started) {
            bridge->remove_unauthenticated(id);
            bridge->active_connections.fetch_sub(1);
            warn("Localhost bridge could not accept a connection:", started.error().message);
        }
    }
}

std::mutex start_mutex;
std::shared_ptr<LocalhostBridge> started_bridge; // Guarded by start_mutex.

} // namespace

LocalhostBridge::LocalhostBridge(BridgeConfig config, Bytes32 key, std::uint16_t port)
    : m_config(std::move(config))
    , m_key(key)
    , m_port(port)
{
}

Bytes32 LocalhostBridge::make_pairing_token()
{
    Bytes32 token;
    random_bytes(token);
    std::lock_guard lock(pairing_mutex);
    pairing = { std::chrono::steady_clock::now() + pairing_token_lifetime, token, false };
    return token;
}

void LocalhostBridge::cancel_pairing_token()
{
    std::lock_guard lock(pairing_mutex);
    pairing.token.reset();
}

bool LocalhostBridge::pairing_token_used()
{
    std::lock_guard lock(pairing_mutex);
    return pairing.used;
}

std::uint64_t LocalhostBridge::add_unauthenticated(std::function<void()> give_way)
{
    std::lock_guard lock(m_unauthenticated_mutex);
    auto const id = m_next_unauthenticated++;
    m_unauthenticated.emplace_back(id, std::move(give_way));
    return id;
}

void LocalhostBridge::remove_unauthenticated(std::uint64_t id)
{
    std::lock_guard lock(m_unauthenticated_mutex);
    std::erase_if(m_unauthenticated, [id](auto const& entry) { return entry.first == id; });
}

bool LocalhostBridge::make_room()
{
    std::lock_guard lock(m_unauthenticated_mutex);
    if (m_unauthenticated.empty())
        return false;
    // Under the lock: the connection can't leave the list, and its context can't go, while the close is posted.
    m_unauthenticated.front().second();
    m_unauthenticated.pop_front();
    return true;
}

BridgeConfig default_config()
{
    BridgeConfig config;
    config.extension_id = build_settings().edge_extension_id;
    return config;
}

std::vector<std::string> allowed_origins(std::string_view extension_id)
{
    std::vector<std::string> origins;
    for (auto const type : all_browser_types) {
        if (uses_localhost_bridge(type))
            origins.push_back(fmt::format("chrome-extension://{}", extension_id));
    }
    return origins;
}

std::string pairing_url(std::string_view extension_id, std::uint16_t port, Bytes32 const& token)
{
    return fmt::format("chrome-extension://{}/pair.html#port={}&token={}", extension_id, port, hex_encode(token));
}

std::shared_ptr<LocalhostBridge> start_unshared(std::shared_ptr<IpcListener> listener, BridgeConfig config)
{
    Bytes32 key;
    random_bytes(key);
    auto context = std::make_shared<asio::io_context>(1);
    std::shared_ptr<tcp::acceptor> acceptor;
    std::vector<std::uint16_t> in_use;
    std::vector<std::uint16_t> all;
    std::uint16_t port = 0;
    for (std::uint16_t index = 0; index < config.port_count; ++index) {
        auto const candidate = static_cast<std::uint16_t>(config.first_port + index);
        all.push_back(candidate);
        auto trying = std::make_shared<tcp::acceptor>(*context);
        beast::error_code error;
        // No SO_REUSEPORT: another process must never share the port.
        trying->open(tcp::v4(), error);
        if (!error)
            trying->bind({ asio::ip::address_v4::loopback(), candidate }, error);
        if (!error)
            trying->listen(128, error);
        if (error) {
            in_use.push_back(candidate);
            continue;
        }
        acceptor = std::move(trying);
        port = candidate;
        break;
    }
    if (!acceptor) {
        LOG_ERROR(target, "Localhost bridge could not start, all ports are in use: {}", port_list(all));
        return nullptr;
    }
    auto bridge = std::make_shared<LocalhostBridge>(std::move(config), key, port);
    // The acceptor keeps its context alive by holding it in the thread's capture.
    auto started = bridge->config().start_thread(
        [context, acceptor, bridge, listener] { accept_loop(acceptor, bridge, listener); });
    if (!started) {
        LOG_ERROR(target, "Localhost bridge could not start: {}", started.error().message);
        return nullptr;
    }
    std::vector<std::string> names;
    for (auto const type : all_browser_types) {
        if (uses_localhost_bridge(type))
            names.push_back(fmt::format("\"{}\"", upper_name(type)));
    }
    LOG_INFO(target, "Localhost bridge started on port {} for [{}]{}", port, fmt::join(names, ", "),
        in_use.empty() ? std::string() : fmt::format(", ports in use: {}", port_list(in_use)));
    return bridge;
}

std::shared_ptr<LocalhostBridge> start(std::shared_ptr<IpcListener> listener, BridgeConfig config)
{
    std::lock_guard lock(start_mutex);
    if (!started_bridge)
        started_bridge = start_unshared(std::move(listener), std::move(config));
    return started_bridge;
}

std::shared_ptr<LocalhostBridge> running()
{
    std::lock_guard lock(start_mutex);
    return started_bridge;
}

std::shared_ptr<LocalhostBridge> start(std::shared_ptr<IpcListener> listener)
{
    return start(std::move(listener), default_config());
}

} // namespace larkspire::native_messaging::bridge
