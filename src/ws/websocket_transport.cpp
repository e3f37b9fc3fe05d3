// With beast.cpp the only files of the module that include Beast: a translation unit with Beast, coroutines and TLS
// takes minutes and gigabytes to compile.
#if !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Beast's random numbers are our own (ws/beast.cpp): compile this file with BOOST_BEAST_SEPARATE_COMPILATION"
#endif
#include "ws/websocket_transport.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "http/tls_openssl.h"
#include "http/trace.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "ws/connect_tunnel.h"
#include "ws/frame_limit.h"

namespace larkspire::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::ws::supervisor";
constexpr std::string_view request_name = "GET ws";
constexpr std::size_t max_message_bytes = 64 * 1024 * 1024;
constexpr std::size_t max_frame_bytes = 16 * 1024 * 1024;
constexpr std::size_t write_buffer_bytes = 128 * 1024;
// Beast's close waits for the backend's Close and the TLS shutdown; a backend that never answers costs this.
constexpr std::chrono::seconds close_wait { 2 };

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<Socket>;

class TransportErrors final : public boost::system::error_category {
public:
    char const* name() const noexcept override { return "larkspire.ws"; }
    std::string message(int) const override { return "The WebSocket frame exceeded the limit of 16 MiB"; }
};

error_code frame_too_big()
{
    static TransportErrors const category;
    return { 1, category };
}

// The TLS stream as the WebSocket stream reads it: what arrives passes the frame limit, which fails the read of
// a frame over the limit.
class GuardedStream {
public:
    using next_layer_type = TlsStream;
    using executor_type = TlsStream::executor_type;

    GuardedStream(Strand const& strand, asio::ssl::context& tls)
        : m_next(strand, tls)
    {
    }

    executor_type get_executor() noexcept { return m_next.get_executor(); }
    TlsStream& next_layer() noexcept { return m_next; }
    TlsStream const& next_layer() const noexcept { return m_next; }

    template <typename Buffers, typename Token> auto async_read_some(Buffers const& buffers, Token&& token)
    {
        return asio::async_compose<Token, void(error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, error_code code = {}, std::size_t count = 0) mutable {
                if (!started) {
                    started = true;
                    m_next.async_read_some(buffers, std::move(self));
                    return;
                }
                if (!code && !check(buffers, count))
                    code = frame_too_big();
                self.complete(code, count);
            },
            token, m_next);
    }

    template <typename Buffers, typename Token> auto async_write_some(Buffers const& buffers, Token&& token)
    {
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    template <typename Buffers> bool check(Buffers const& buffers, std::size_t count)
    {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && count > 0;
             ++it) {
            asio::const_buffer const buffer = *it;
            std::size_t const size = std::min(count, buffer.size());
            if (!m_frames.feed(std::string_view(static_cast<char const*>(buffer.data()), size)))
                return false;
            count -= size;
        }
        return true;
    }

    TlsStream m_next;
    FrameLimit m_frames { max_frame_bytes };
};

// Beast ends a connection it closes or fails with the TLS shutdown, whose error would replace the cause (the
// backend's Close, a message too big): a backend that cuts the socket without its close_notify is no news then.
template <typename Handler> void async_teardown(beast::role_type role, GuardedStream& stream, Handler&& handler)
{
    asio::async_compose<Handler, void(error_code)>(
        [role, &stream, started = false](auto& self, error_code = {}) mutable {
            if (!started) {
                started = true;
                beast::async_teardown(role, stream.next_layer(), std::move(self));
                return;
            }
            self.complete(error_code {});
        },
        handler, stream);
}

using Stream = websocket::stream<GuardedStream>;

void log_warning(std::string const& text, std::source_location location = std::source_location::current())
{
    logs::log_throttled(logs::sites::supervisor_warnings, location, text);
}

// Where "{base}/ws" is.
struct Target {
    std::string host; // As in the URL; an IPv6 address without brackets.
    std::uint16_t port = 443;
    std::string authority; // The Host header.
    std::string path;
};

Result<Target> websocket_target(std::string_view base_url)
{
    static constexpr std::string_view scheme = "https://";
    if (!base_url.starts_with(scheme))
        return larkspire::error_text("builder error: the backend's address isn't an https URL");
    std::string_view rest = base_url.substr(scheme.size());
    std::size_t const slash = rest.find('/');
    Target target;
    target.authority = rest.substr(0, slash);
    target.path = std::string(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    while (target.path.ends_with('/'))
        target.path.pop_back();
    target.path += "/ws";

    std::string_view host = target.authority;
    std::string_view port;
    if (host.starts_with('[')) {
        std::size_t const close = host.find(']');
        if (close == std::string_view::npos)
            return larkspire::error_text("builder error: invalid URL");
        port = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (!port.empty() && !port.starts_with(':'))
            return larkspire::error_text("builder error: invalid URL");
        port = port.empty() ? port : port.substr(1);
    } else if (std::size_t const colon = host.rfind(':'); colon != std::string_view::npos) {
        port = host.substr(colon + 1);
        host = host.substr(0, colon);
    }
    target.host = host;
    if (!port.empty()) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
            return larkspire::error_text("builder error: invalid URL");
        target.port = static_cast<std::uint16_t>(value);
    }
    if (target.host.empty())
        return larkspire::error_text("builder error: invalid URL");
    return target;
}

// The pinning verifier's view of one handshake.
struct Verification {
    http::TlsConfig config;
    std::string host;
    std::string failure; // The verifier's text when it refused the certificate.
};

int verify_certificate(X509_STORE_CTX* context, void* argument)
{
    auto& verification = *static_cast<Verification*>(argument);
    auto verified = http::verify_chain(context, verification.config.verifier(), verification.host);
    if (verified)
        return 1;
    verification.failure = std::move(verified).error().message;
    return 0;
}

// One connection with everything its operations use; shared by the task and the handlers that may outlive a
// step of it. Used on the task's strand only.
struct Connection {
    // `tls` must be set up already: a stream takes the verify mode from its context when it is made.
    Connection(Strand const& strand, asio::ssl::context tls_, std::unique_ptr<Verification> verification_)
        : tls(std::move(tls_))
        , verification(std::move(verification_))
        , stream(strand, tls)
        , resolver(strand)
        , wake(strand)
    {
    }

    // Ends every operation under way, which then fail.
    void shut()
    {
        error_code ignored;
        resolver.cancel();
        beast::get_lowest_layer(stream).close(ignored);
        wake.cancel();
    }

    // The message loop ends: the writer's wait, if any, ends with it.
    void leave()
    {
        leaving = true;
        woken = true;
        wake.cancel();
    }

    asio::ssl::context tls;                     // Before the stream, which uses it.
    std::unique_ptr<Verification> verification; // The context's verify callback points at it.
    Stream stream;
    asio::ip::tcp::resolver resolver;

    // The message loop.
    std::optional<Receiver<std::string>> outgoing;
    asio::steady_timer wake; // Cancelled when the outgoing channel has news.
    bool woken = false;
    bool leaving = false; // Errors of operations under way are expected now.
};

} // namespace

struct WebSocketTask::State {
    explicit State(Strand strand_)
        : strand(std::move(strand_))
        , deadline(strand)
        , connect_timer(strand)
    {
    }

    // Stops the attempt where it waits: the cancellation reaches the blocking wait and the channel wait,
    // closing the socket reaches Beast's operations.
    void interrupt()
    {
        cancel.emit(asio::cancellation_type::terminal);
        if (connection)
            connection->shut();
    }

    Strand strand;
    asio::cancellation_signal cancel; // The task's.
    asio::steady_timer deadline;
    asio::steady_timer connect_timer;
    std::shared_ptr<Connection> connection;
    bool aborted = false;
    bool timed_out = false;         // The deadline passed before the connection opened.
    bool connect_timed_out = false; // The connect time-out passed before TLS was up.
    bool open = false;

    // The end of the task, for connect_websocket's wait. Any thread.
    std::mutex done_mutex;
    bool done = false;
    struct Waiter {
        asio::any_completion_handler<void()> handler;
        asio::any_io_executor executor; // The handler's.
    };
    std::optional<Waiter> on_done;

    void finish()
    {
        std::optional<Waiter> waiter;
        {
            std::lock_guard lock(done_mutex);
            done = true;
            waiter.swap(on_done);
        }
        if (waiter)
            asio::post(waiter->executor, [handler = std::move(waiter->handler)]() mutable { std::move(handler)(); });
    }
};

namespace {

using State = WebSocketTask::State;

struct Refusal {
    std::string text;
    bool unauthorized = false;
};

// The failure text of an operation of the connection.
std::string sending_error(error_code code, std::string_view verifier_failure = {})
{
    return http::error_text({ "error sending request", verifier_failure.empty() ? code.message() : verifier_failure });
}

// Opens the TCP connection to the backend or its proxy, the tunnel and TLS; the error is the failure's text.
asio::awaitable<Result<>> connect_transport(State& state, Connection& connection, Target const& target,
    http::ClientBuilder::Settings const& settings, std::chrono::milliseconds connect_timeout)
{
    std::optional<ProxyAddress> proxy;
    if (settings.proxy) {
        auto parsed = parse_proxy_url(*settings.proxy);
        if (!parsed)
            co_return larkspire::error_text(http::error_text({ "error sending request", parsed.error().message }));
        proxy = std::move(*parsed);
    }
    bool const loopback = std::ranges::find(settings.loopback_hosts, target.host) != settings.loopback_hosts.end();
    std::string const host = proxy ? proxy->host : loopback ? std::string("127.0.0.1") : target.host;
    std::uint16_t const port = proxy ? proxy->port : target.port;

    state.connect_timer.expires_after(connect_timeout);
    state.connect_timer.async_wait([&state](error_code code) {
        if (code || state.open)
            return;
        state.connect_timed_out = true;
        if (state.connection)
            state.connection->shut();
    });
    auto timed = [&](error_code code) {
        return state.connect_timed_out ? http::error_text({ "error sending request", "connection timed out" })
                                       : sending_error(code);
    };

    error_code code;
    auto endpoints = co_await connection.resolver.async_resolve(
        host, std::to_string(port), asio::redirect_error(asio::use_awaitable, code));
    if (code)
        co_return larkspire::error_text(timed(code));
    Socket& socket = beast::get_lowest_layer(connection.stream);
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, code));
    if (code)
        co_return larkspire::error_text(timed(code));
    if (proxy) {
        auto tunnel = co_await open_tunnel(socket, *proxy, target.host, target.port, settings.user_agent.value_or(""));
        if (!tunnel) {
            co_return larkspire::error_text(state.connect_timed_out
                    ? timed({})
                    : http::error_text({ "error sending request", tunnel.error().message }));
        }
    }

    SSL* ssl = connection.stream.next_layer().next_layer().native_handle();
    if (!http::is_ip_address(target.host))
        SSL_set_tlsext_host_name(ssl, target.host.c_str());
    co_await connection.stream.next_layer().next_layer().async_handshake(
        asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, code));
    if (code) {
        co_return larkspire::error_text(
            state.connect_timed_out ? timed(code) : sending_error(code, connection.verification->failure));
    }
    state.connect_timer.cancel();
    co_return Result<> {};
}

// Steps 1 to 8 of an attempt: the client settings, the token, the connection and the upgrade. Interruptions
// (the deadline, an abort) show as failures here; the caller tells them apart by the state.
asio::awaitable<std::expected<void, Refusal>> connect(State& state, Runtime& runtime, WebSocketOptions const& options)
{
    auto build = options.build_client;
    auto job = [build = std::move(build)] { return build(); };
    Result<http::ClientBuilder> builder = co_await runtime.run_blocking(std::move(job));
    if (!builder)
        co_return std::unexpected(Refusal { builder.error().message });
    auto const& settings = builder->settings();
    if (!settings.tls)
        co_return std::unexpected(Refusal { "builder error: the client has no TLS configuration" });

    auto target = websocket_target(http::backend()->base_url);
    if (!target)
        co_return std::unexpected(Refusal { target.error().message });
    auto token = options.access_token();
    if (!token)
        co_return std::unexpected(Refusal { "Not logged in" });
    auto const trace = http::TraceContext::create();

    asio::ssl::context tls(asio::ssl::context::tls_client);
    error_code code;
    tls.set_default_verify_paths(code);
    tls.set_verify_mode(asio::ssl::verify_peer);
    if (auto prepared = http::prepare_context(tls.native_handle(), settings.tls->verifier()); !prepared)
        co_return std::unexpected(Refusal { prepared.error().message });
    auto verification = std::make_unique<Verification>(Verification { *settings.tls, target->host, {} });
    SSL_CTX_set_cert_verify_callback(tls.native_handle(), verify_certificate, verification.get());
    state.connection = std::make_shared<Connection>(state.strand, std::move(tls), std::move(verification));
    Connection& connection = *state.connection;

    auto connected = co_await connect_transport(state, connection, *target, settings, options.connect_timeout);
    if (!connected) {
        if (!state.timed_out && !state.aborted)
            http::log_failed(request_name, connected.error(), trace);
        co_return std::unexpected(Refusal { connected.error().message });
    }

    Stream& stream = connection.stream;
    stream.set_option(websocket::stream_base::timeout { .handshake_timeout = websocket::stream_base::none(),
        .idle_timeout = websocket::stream_base::none(),
        .keep_alive_pings = false });
    stream.read_message_max(max_message_bytes);
    stream.write_buffer_bytes(write_buffer_bytes);
    stream.auto_fragment(false);
    std::string const user_agent = settings.user_agent.value_or("");
    std::string const authorization = "Bearer " + *token;
    std::string const traceparent = trace.traceparent();
    stream.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
        if (user_agent.empty())
            request.erase(beast::http::field::user_agent);
        else
            request.set(beast::http::field::user_agent, user_agent);
        request.set(beast::http::field::authorization, authorization);
        request.set("traceparent", traceparent);
    }));

    websocket::response_type response;
    co_await stream.async_handshake(
        response, target->authority, target->path, asio::redirect_error(asio::use_awaitable, code));
    if (state.timed_out || state.aborted)
        co_return std::unexpected(Refusal { "interrupted" });
    int const status = response.result_int();
    if (status == 401) {
        http::log_returned(request_name, status, trace);
        co_return std::unexpected(Refusal { "HTTP error: 401 Unauthorized", true });
    }
    if (code) {
        std::string const text = status != 0 && status != 101 ? fmt::format("HTTP error: {}", http::status_text(status))
            : code.category() == error_code(websocket::error::closed).category()
            ? fmt::format("WebSocket protocol error: {}", code.message())
            : sending_error(code);
        http::log_failed(request_name, Error { text }, trace);
        co_return std::unexpected(Refusal { text });
    }
    // The next closing handshake is bounded; the opening one was bounded by the deadline.
    stream.set_option(websocket::stream_base::timeout {
        .handshake_timeout = close_wait, .idle_timeout = websocket::stream_base::none(), .keep_alive_pings = false });
    co_return std::expected<void, Refusal> {};
}

// The next text to send, or none when the channel closed or the loop is leaving.
asio::awaitable<std::optional<std::string>> next_text(Connection& connection)
{
    while (!connection.leaving) {
        connection.woken = false;
        if (auto text = connection.outgoing->try_receive())
            co_return text;
        if (connection.outgoing->is_closed())
            break;
        connection.wake.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        if (!connection.woken)
            co_await connection.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return std::nullopt;
}

asio::awaitable<void> write_loop(State& state, Connection& connection)
{
    while (true) {
        auto text = co_await next_text(connection);
        if (connection.leaving || state.aborted)
            co_return;
        if (!text) {
            // The supervisor dropped the writer: a Close without status; its errors don't matter.
            connection.leaving = true;
            error_code ignored;
            co_await connection.stream.async_close(
                websocket::close_reason(), asio::redirect_error(asio::use_awaitable, ignored));
            connection.shut();
            co_return;
        }
        error_code code;
        co_await connection.stream.async_write(asio::buffer(*text), asio::redirect_error(asio::use_awaitable, code));
        if (connection.leaving || state.aborted)
            co_return;
        if (code) {
            log_warning(fmt::format("WebSocket send failed: {}", code.message()));
            connection.leave();
            connection.shut();
            co_return;
        }
    }
}

asio::awaitable<void> read_loop(State& state, Connection& connection, EventSender const& events, std::uint64_t attempt)
{
    while (true) {
        beast::flat_buffer buffer;
        error_code code;
        co_await connection.stream.async_read(buffer, asio::redirect_error(asio::use_awaitable, code));
        if (connection.leaving || state.aborted)
            co_return;
        if (code == websocket::error::closed) {
            auto const& reason = connection.stream.reason();
            bool const has_code = reason.code != websocket::close_code::none;
            LOG_INFO(log_target, "WebSocket closed by the backend: code {}, reason {}", has_code ? reason.code : 1000,
                has_code ? std::string_view(reason.reason) : std::string_view());
            break;
        }
        if (code) {
            log_warning(fmt::format("WebSocket failed: {}", code.message()));
            break;
        }
        if (!connection.stream.got_text())
            continue;
        if (!events.push(event::WebSocketText { attempt, beast::buffers_to_string(buffer.data()) }))
            break;
    }
    connection.leave();
}

asio::awaitable<void> run_attempt(
    std::shared_ptr<State> state, Runtime& runtime, WebSocketOptions options, EventSender events, std::uint64_t attempt)
{
    state->deadline.expires_after(options.deadline);
    state->deadline.async_wait([weak = std::weak_ptr(state)](error_code code) {
        auto const state = weak.lock();
        if (code || !state || state->open)
            return;
        state->timed_out = true;
        state->interrupt();
    });

    auto stop_timers = [&state] {
        state->deadline.cancel();
        state->connect_timer.cancel();
    };
    std::expected<void, Refusal> connected;
    try {
        connected = co_await connect(*state, runtime, options);
    } catch (boost::system::system_error const& error) {
        // The blocking wait, cancelled by the deadline or an abort.
        connected = std::unexpected(Refusal { error.code().message() });
    }
    stop_timers();
    if (state->aborted)
        co_return;
    if (state->timed_out) {
        LOG_DEBUG(log_target, "WebSocket connect timed out");
        state->connection.reset();
        events.push(event::WebSocketFailed { attempt, false });
        co_return;
    }
    if (!connected) {
        if (!connected.error().unauthorized)
            log_warning(fmt::format("WebSocket connect failed: {}", connected.error().text));
        state->connection.reset();
        events.push(event::WebSocketFailed { attempt, connected.error().unauthorized });
        co_return;
    }

    state->open = true;
    auto connection = state->connection;
    auto [writer, receiver] = make_channel<std::string>();
    if (!events.push(event::WebSocketOpened { attempt, std::move(writer) })) {
        state->connection.reset();
        co_return;
    }
    connection->outgoing.emplace(std::move(receiver));
    connection->outgoing->set_listener([weak = std::weak_ptr(connection), strand = state->strand] {
        asio::post(strand, [weak] {
            if (auto const connection = weak.lock()) {
                connection->woken = true;
                connection->wake.cancel();
            }
        });
    });

    auto loops = read_loop(*state, *connection, events, attempt) || write_loop(*state, *connection);
    try {
        co_await std::move(loops);
    } catch (boost::system::system_error const&) {
        // An abort's cancellation; the state says so.
    }
    if (state->aborted)
        co_return;
    events.push(event::WebSocketClosed { attempt });
    connection->outgoing.reset();
    state->connection.reset();
}

// Runs the handler (on its executor) once the task has ended. Any thread.
template <typename Handler> void when_done(State& state, Handler handler)
{
    asio::any_io_executor executor = asio::get_associated_executor(handler, state.strand);
    {
        std::lock_guard lock(state.done_mutex);
        if (!state.done) {
            state.on_done.emplace(State::Waiter { std::move(handler), std::move(executor) });
            return;
        }
    }
    asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
}

} // namespace

void WebSocketTask::abort() const
{
    asio::post(m_state->strand, [state = m_state] {
        state->aborted = true;
        state->interrupt();
    });
}

WebSocketOptions websocket_options(AppHandle const& app, AccessToken token)
{
    return WebSocketOptions {
        .build_client = [app] { return http::build_client(app); },
        .access_token = std::move(token),
    };
}

WebSocketTask start_websocket(Runtime& runtime, WebSocketOptions options, EventSender events, std::uint64_t attempt)
{
    auto state = std::make_shared<State>(asio::make_strand(runtime.io_context()));
    asio::co_spawn(state->strand, run_attempt(state, runtime, std::move(options), std::move(events), attempt),
        asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr exception) {
            if (exception) {
                try {
                    std::rethrow_exception(exception);
                } catch (std::exception const& error) {
                    LOG_ERROR(log_target, "The WebSocket task ended with an exception: {}", error.what());
                }
            }
            state->finish();
        }));
    return WebSocketTask(std::move(state));
}

asio::awaitable<void> connect_websocket(
    Runtime& runtime, WebSocketOptions options, EventSender events, std::uint64_t attempt)
{
    // The attempt alone owns its state; this wait holds it weakly. The state keeps this wait's handler (and with
    // it this frame) until the attempt ends, so a strong hold here would be a cycle that outlives a runtime
    // stopped under an open connection, socket and buffers included.
    std::weak_ptr<State> const weak = start_websocket(runtime, std::move(options), std::move(events), attempt).m_state;
    auto initiate = [&weak](auto handler) {
        auto const state = weak.lock();
        if (!state) {
            // Gone already: the attempt has ended.
            auto executor = asio::get_associated_executor(handler);
            asio::post(executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
            return;
        }
        // The slot is taken first and assigned last: storing the handler type-erased installs a handler of
        // its own in the slot.
        auto slot = asio::get_associated_cancellation_slot(handler);
        when_done(*state, std::move(handler));
        if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type type) {
                auto state = weak.lock();
                if (state && (type & asio::cancellation_type::terminal) != asio::cancellation_type::none)
                    WebSocketTask(std::move(state)).abort();
            });
        }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate), asio::use_awaitable);
}

} // namespace larkspire::ws
