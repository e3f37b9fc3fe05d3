#include "ws/websocket_transport.h"

#include <atomic>
#include <regex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "connect_proxy.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "transport_fixture.h"

namespace larkspire::ws::test {
namespace {

class WebSocketTransport : public TransportTest {
protected:
    WebSocketTask start(WebSocketOptions options, std::uint64_t attempt = 7)
    {
        return start_websocket(*runtime, std::move(options), *events, attempt);
    }
    WebSocketTask start(std::uint64_t attempt = 7) { return start(websocket_options(app, access_token()), attempt); }

    // Opens a connection and gives its writer.
    std::optional<Sender<std::string>> open()
    {
        start();
        auto opened = next<event::WebSocketOpened>();
        if (!opened)
            return std::nullopt;
        EXPECT_EQ(opened->attempt, 7u);
        return std::move(opened->writer);
    }

    void expect_failed(bool unauthorized)
    {
        auto failed = next<event::WebSocketFailed>();
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->attempt, 7u);
        EXPECT_EQ(failed->unauthorized, unauthorized);
        EXPECT_FALSE(next_event(100ms)) << "nothing after WebSocketFailed";
    }
};

TEST_F(WebSocketTransport, WithoutATokenNothingIsConnected)
{
    ConnectProxy listener("nobody"); // Counts connections; the backend's address points at it.
    auto settings = backend->backend();
    ASSERT_TRUE(settings);
    settings->base_url = fmt::format("https://localhost:{}", listener.port());
    http::set_backend(*settings);
    token.reset();

    start();
    expect_failed(false);
    EXPECT_EQ(
        logged("WebSocket connect failed: "), std::vector<std::string> { "WebSocket connect failed: Not logged in" });
    EXPECT_EQ(listener.accepted(), 0);
}

TEST_F(WebSocketTransport, OnlyA401IsUnauthorizedAndOtherRefusalsLogBothLines)
{
    struct Case {
        int status;
        bool scripted; // Else the backend's own answer to a token it doesn't know.
    };
    for (auto const [status, scripted] :
        { Case { 401, false }, Case { 401, true }, Case { 403, true }, Case { 200, true }, Case { 500, true } }) {
        SCOPED_TRACE(fmt::format("{} {}", status, scripted ? "scripted" : "unknown token"));
        restart_log();
        if (scripted)
            ASSERT_TRUE(
                backend->script({ { "path", "/ws" }, { "status", status }, { "json", { { "error", "no" } } } }));
        else
            token = "not-a-token";

        start();
        expect_failed(status == 401);
        auto const returned = logged("GET ws returned ");
        auto const failed = logged("GET ws failed: ");
        auto const connect_failed = logged("WebSocket connect failed: ");
        if (status == 401) {
            ASSERT_EQ(returned.size(), 1u);
            EXPECT_TRUE(returned[0].starts_with("GET ws returned 401 Unauthorized [traceId=")) << returned[0];
            EXPECT_TRUE(failed.empty());
            EXPECT_TRUE(connect_failed.empty());
        } else {
            std::string const text = fmt::format("HTTP error: {}", http::status_text(status));
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_TRUE(failed[0].starts_with(fmt::format("GET ws failed: {} [traceId=", text))) << failed[0];
            EXPECT_EQ(connect_failed, std::vector<std::string> { "WebSocket connect failed: " + text });
            EXPECT_TRUE(returned.empty());
        }
        token = control("POST", "/tokens", nlohmann::json::object()).at("accessToken").get<std::string>();
    }
}

TEST_F(WebSocketTransport, AKeyThatIsNotThePinFailsTheHandshake)
{
    auto settings = backend->backend();
    ASSERT_TRUE(settings);
    settings->backend_pin = std::string(64, '0');
    http::set_backend(*settings);

    start();
    expect_failed(false);
    EXPECT_EQ(logged("WebSocket connect failed: "),
        std::vector<std::string> {
            "WebSocket connect failed: error sending request: Public key pinning failed for localhost" });
    EXPECT_TRUE(control("GET", "/requests?path=/ws").at("requests").empty());
}

TEST_F(WebSocketTransport, ABackendThatStaysSilentTimesOutAtTheDeadline)
{
    for (bool const after_accept : { true, false }) {
        SCOPED_TRACE(after_accept ? "after the TCP accept" : "after the upgrade request");
        restart_log();
        ASSERT_TRUE(backend->reset());
        if (after_accept)
            control("POST", "/link/behaviour", nlohmann::json { { "silentAfterAccept", true } });
        else
            ASSERT_TRUE(backend->script({ { "path", "/ws" }, { "delayMs", 60000 } }));

        auto options = websocket_options(app, access_token());
        options.deadline = 500ms;
        auto const started = std::chrono::steady_clock::now();
        start(std::move(options));
        expect_failed(false);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
        EXPECT_EQ(logged("WebSocket connect timed out"), std::vector<std::string> { "WebSocket connect timed out" });
        EXPECT_TRUE(logged("WebSocket connect failed").empty());
        EXPECT_TRUE(logged("GET ws failed").empty());
    }
}

TEST_F(WebSocketTransport, TheUpgradeCarriesTheTokenAFreshTraceAndTheUserAgent)
{
    auto writer = open();
    ASSERT_TRUE(writer);
    auto const requests = control("GET", "/requests?path=/ws").at("requests");
    ASSERT_EQ(requests.size(), 1u);
    auto const& headers = requests[0].at("headers");
    EXPECT_EQ(headers.at("authorization"), "Bearer " + *token);
    EXPECT_TRUE(
        std::regex_match(headers.at("traceparent").get<std::string>(), std::regex("00-[0-9a-f]{32}-[0-9a-f]{16}-01")));
    EXPECT_FALSE(headers.contains("sec-websocket-protocol"));
    EXPECT_EQ(requests[0].at("status"), 101);
}

TEST_F(WebSocketTransport, EveryHandshakeHasAFreshKeyAndNoFrameMaskRepeats)
{
    // Ten attempts at a time, each closed by dropping its writer once all ten are open. Sanitized, a TLS handshake
    // takes many times as long: fewer of them still show a generator that repeats (16 keys in 21 did).
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::size_t connections = 200;
#else
    constexpr std::size_t connections = 1000;
#endif
    constexpr std::size_t batch = 10;
    for (std::size_t first = 0; first < connections; first += batch) {
        std::vector<Sender<std::string>> writers;
        for (std::size_t i = 0; i < batch; ++i)
            start(first + i);
        for (std::size_t i = 0; i < batch; ++i) {
            auto opened = next<event::WebSocketOpened>();
            ASSERT_TRUE(opened) << "connection " << first + i;
            writers.push_back(std::move(opened->writer));
        }
        writers.clear();
        for (std::size_t i = 0; i < batch; ++i)
            ASSERT_TRUE(next<event::WebSocketClosed>()) << "connection " << first + i;
    }
    auto const requests = control("GET", "/requests?path=/ws").at("requests");
    ASSERT_EQ(requests.size(), connections);
    std::set<std::string> keys;
    for (auto const& request : requests) {
        std::string const key = request.at("headers").at("sec-websocket-key");
        auto const decoded = base64_decode(key);
        ASSERT_TRUE(decoded) << key;
        EXPECT_EQ(decoded->size(), 16u) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), connections) << "a handshake key came again";

    // Frames of one connection: the backend reads each mask off the wire. Among 32-bit random masks, a
    // repeat in 2,000 is a chance of about 1 in 2,000; a generator that repeats its words gives hundreds.
    constexpr std::size_t texts = 2000;
    auto writer = open();
    ASSERT_TRUE(writer);
    for (std::size_t i = 0; i < texts; ++i)
        ASSERT_TRUE(writer->push(fmt::format("text {}", i)));
    auto const sent = control("GET", fmt::format("/link/received?kind=invalid&wait=30000&count={}", texts));
    ASSERT_EQ(sent.at("received").size(), texts) << "not JSON, so kept as invalid";
    auto const opened = control("GET", "/link/connections").at("connections");
    ASSERT_FALSE(opened.empty());
    auto const& last = *std::ranges::max_element(
        opened, {}, [](nlohmann::json const& connection) { return connection.at("id").get<int>(); });
    auto const masks = last.at("masks").get<std::vector<std::string>>();
    ASSERT_EQ(masks.size(), texts);
    std::set<std::string> const distinct(masks.begin(), masks.end());
    EXPECT_GE(distinct.size(), texts - 2) << "frame masks repeat";
}

TEST_F(WebSocketTransport, DroppingTheWriterSendsWhatIsQueuedThenACloseWithoutStatus)
{
    auto writer = open();
    ASSERT_TRUE(writer);
    // Texts the backend doesn't answer, so that nothing comes back before the close.
    EXPECT_TRUE(writer->push("first"));
    EXPECT_TRUE(writer->push("second"));
    writer.reset();

    ASSERT_TRUE(next<event::WebSocketClosed>());
    auto const records = link_received("transport=ws", 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].at("text"), "first");
    EXPECT_EQ(records[1].at("text"), "second");
    EXPECT_EQ(records[2].at("kind"), "close");
    EXPECT_EQ(records[2].at("code"), 1005); // A Close frame without a status code.
    EXPECT_FALSE(next_event(100ms));
}

TEST_F(WebSocketTransport, TextsComeAsTheyAreAndOtherMessagesGiveNoEvent)
{
    auto writer = open();
    ASSERT_TRUE(writer);
    EXPECT_TRUE(writer->push(R"({"t":"heartbeat"})"));
    auto heartbeat = next<event::WebSocketText>();
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->text, R"({"t":"heartbeat"})");

    control("POST", "/link/send", nlohmann::json { { "binary", base64_encode(std::string_view("bytes")) } });
    control("POST", "/link/send", nlohmann::json { { "ping", "hello" } });
    control("POST", "/link/send", nlohmann::json { { "text", "" } });
    control("POST", "/link/send", nlohmann::json { { "text", "not json" } });
    for (std::string expected : { "", "not json" }) {
        auto text = next<event::WebSocketText>();
        ASSERT_TRUE(text);
        EXPECT_EQ(text->attempt, 7u);
        EXPECT_EQ(text->text, expected);
    }
    // The ping was answered by the client; the agent sends none of its own.
    EXPECT_EQ(link_received("kind=pong").size(), 1u);
    EXPECT_TRUE(control("GET", "/link/received?kind=ping").at("received").empty());
}

TEST_F(WebSocketTransport, ACloseFromTheBackendIsLoggedWithItsCode)
{
    struct Case {
        nlohmann::json close;
        std::string line;
    };
    for (auto const& [close, line] : {
             Case {
                 { { "code", 1000 }, { "reason", "bye" } }, "WebSocket closed by the backend: code 1000, reason bye" },
             Case { nlohmann::json::object(), "WebSocket closed by the backend: code 1000, reason " },
             Case { { { "code", 4001 }, { "reason", "" } }, "WebSocket closed by the backend: code 4001, reason " },
         }) {
        SCOPED_TRACE(line);
        restart_log();
        auto writer = open();
        ASSERT_TRUE(writer);
        control("POST", "/link/close", close);
        ASSERT_TRUE(next<event::WebSocketClosed>());
        EXPECT_EQ(logged("WebSocket closed by the backend"), std::vector<std::string> { line });
        EXPECT_FALSE(writer->is_open());
    }
}

// What is too big or broken fails the connection with its cause, not with the TLS shutdown's error that follows;
// a Close before the socket is cut is still the backend's close.
TEST_F(WebSocketTransport, FramesAndMessagesOverTheLimitsOrBrokenFailWithTheirCause)
{
    constexpr int mib = 1024 * 1024;
    struct Case {
        char const* name;
        std::string path;
        nlohmann::json body;
        std::string line; // The one line the end logs.
    };
    Case const cases[] = {
        { "a 20 MiB frame", "/link/send", { { "size", 20 * mib } },
            "WebSocket failed: The WebSocket frame exceeded the limit of 16 MiB" },
        { "a 70 MiB message in 16 MiB frames", "/link/send", { { "size", 70 * mib }, { "fragments", 5 } },
            "WebSocket failed: The WebSocket message exceeded the locally configured limit" },
        { "a text that is not UTF-8", "/link/send", { { "invalidUtf8", true } },
            "WebSocket failed: The WebSocket frame payload was not valid utf8" },
        { "a Close, then the socket cut", "/link/close", { { "code", 1000 }, { "reason", "bye" }, { "cut", true } },
            "WebSocket closed by the backend: code 1000, reason bye" },
    };
    for (auto const& [name, path, body, line] : cases) {
        SCOPED_TRACE(name);
        restart_log();
        auto writer = open();
        ASSERT_TRUE(writer);
        control("POST", path, body);
        ASSERT_TRUE(next<event::WebSocketClosed>());
        auto ended = logged("WebSocket failed: ");
        for (auto const& closed : logged("WebSocket closed by the backend"))
            ended.push_back(closed);
        EXPECT_EQ(ended, std::vector<std::string> { line });
    }
    // A frame of exactly 16 MiB is a text like any other.
    restart_log();
    auto writer = open();
    ASSERT_TRUE(writer);
    control("POST", "/link/send", nlohmann::json { { "size", 16 * mib } });
    auto text = next<event::WebSocketText>();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, std::string(16 * mib, 'x'));
}

TEST_F(WebSocketTransport, AConnectionCutMidFrameIsAFailureOfTheSocket)
{
    auto writer = open();
    ASSERT_TRUE(writer);
    control("POST", "/link/close", nlohmann::json { { "midFrame", true } });
    ASSERT_TRUE(next<event::WebSocketClosed>());
    EXPECT_EQ(logged("WebSocket failed: ").size(), 1u);
    EXPECT_TRUE(logged("WebSocket closed by the backend").empty());
}

TEST_F(WebSocketTransport, AnAbortEndsTheTaskWithoutAReportOrACloseFrame)
{
    auto task = start();
    auto opened = next<event::WebSocketOpened>();
    ASSERT_TRUE(opened);
    task.abort();
    auto const records = link_received("kind=close");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("code"), 1006); // No Close frame came.
    EXPECT_FALSE(next_event(200ms));
}

TEST_F(WebSocketTransport, WithTheSupervisorGoneTheOpenSocketIsDropped)
{
    received.reset();
    start();
    auto const records = link_received("kind=close");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("code"), 1006);
}

TEST_F(WebSocketTransport, TheCoroutineFormIsAbortedByATerminalCancellation)
{
    auto strand = boost::asio::make_strand(runtime->io_context());
    boost::asio::cancellation_signal cancel;
    std::atomic<bool> ended = false;
    boost::asio::co_spawn(strand, connect_websocket(*runtime, websocket_options(app, access_token()), *events, 3),
        boost::asio::bind_cancellation_slot(cancel.slot(), [&ended](std::exception_ptr) { ended = true; }));
    auto opened = next<event::WebSocketOpened>();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->attempt, 3u);

    boost::asio::post(strand, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
    auto const records = link_received("kind=close");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at("code"), 1006);
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ended);
    EXPECT_FALSE(next_event(100ms));
}

TEST_F(WebSocketTransport, AConnectionStillOpenWhenTheRuntimeStopsGoesWithIt)
{
    {
        // As the supervisor runs it: the coroutine form on a strand of its own.
        auto strand = boost::asio::make_strand(runtime->io_context());
        boost::asio::co_spawn(strand, connect_websocket(*runtime, websocket_options(app, access_token()), *events, 3),
            boost::asio::detached);
    }
    auto opened = next<event::WebSocketOpened>();
    ASSERT_TRUE(opened);
    // Beast keeps its write buffer with the stream once a message went out.
    ASSERT_TRUE(opened->writer.push(R"({"t":"heartbeat"})"));
    ASSERT_EQ(link_received("t=heartbeat").size(), 1u);
    runtime.reset();
    // The connection, which holds the other end of the writer, was freed with the stopped runtime's tasks.
    EXPECT_FALSE(opened->writer.is_open());
}

TEST_F(WebSocketTransport, ThroughAProxyTheConnectionIsTunnelledWithItsLogin)
{
    ConnectProxy proxy("Basic " + base64_encode(std::string_view("user:p@ss")));
    for (auto const& [login, opens] :
        { std::pair { std::string("user:p%40ss"), true }, std::pair { std::string("user:wrong"), false } }) {
        SCOPED_TRACE(login);
        restart_log();
        auto options = websocket_options(app, access_token());
        options.build_client = [this, &proxy, login] {
            auto builder = http::build_client(app);
            if (builder)
                builder->proxy(fmt::format("http://{}@127.0.0.1:{}", login, proxy.port()));
            return builder;
        };
        start(std::move(options));
        if (opens) {
            auto opened = next<event::WebSocketOpened>();
            ASSERT_TRUE(opened);
            EXPECT_TRUE(opened->writer.push(R"({"t":"heartbeat"})"));
            auto text = next<event::WebSocketText>();
            ASSERT_TRUE(text);
            EXPECT_EQ(text->text, R"({"t":"heartbeat"})");
            opened.reset();
            ASSERT_TRUE(next<event::WebSocketClosed>());
        } else {
            expect_failed(false);
            EXPECT_EQ(logged("WebSocket connect failed: "),
                std::vector<std::string> {
                    "WebSocket connect failed: error sending request: the proxy refused the tunnel "
                    "with 407 Proxy Authentication Required" });
        }
    }
    auto const heads = proxy.heads();
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_TRUE(
        heads[0].starts_with(fmt::format("CONNECT localhost:{0} HTTP/1.1\r\nHost: localhost:{0}\r\n", backend->port())))
        << heads[0];
}

} // namespace
} // namespace larkspire::ws::test
