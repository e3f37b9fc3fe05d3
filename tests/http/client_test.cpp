#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend_test_fixture.h"
#include "http/clients.h"
#include "http/trace.h"
#include "http/user_agent.h"

namespace larkspire::http::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A TCP socket listening on 127.0.0.1, port chosen by the system.
class Listener {
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("can't listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int fd() const { return m_fd; }
    int port() const { return m_port; }
    bool has_pending_connection() const
    {
        pollfd descriptor { m_fd, POLLIN, 0 };
        return ::poll(&descriptor, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A proxy that answers the first tunnel request with 407.
class LoginProxy {
public:
    LoginProxy()
        : m_thread([this](std::stop_token stop) { serve(stop); })
    {
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", m_listener.port()); }

private:
    void serve(std::stop_token const& stop)
    {
        while (!stop.stop_requested()) {
            pollfd descriptor { m_listener.fd(), POLLIN, 0 };
            if (::poll(&descriptor, 1, 100) <= 0)
                continue;
            int const connection = ::accept(m_listener.fd(), nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                pollfd readable { connection, POLLIN, 0 };
                if (::poll(&readable, 1, 5000) <= 0)
                    break;
                ssize_t const got = ::read(connection, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            std::string_view const answer = "HTTP/1.1 407 Proxy Authentication Required\r\n"
                                            "Proxy-Authenticate: Basic realm=\"proxy\"\r\nContent-Length: 0\r\n\r\n";
            (void)!::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    Listener m_listener;
    std::jthread m_thread; // Last: stops before the listener closes.
};

// A payload handed out in pieces of at most `piece` bytes, recording each read; optionally failing a read.
class RecordingSource final : public BodySource {
public:
    RecordingSource(std::string payload, std::size_t piece)
        : m_payload(std::move(payload))
        , m_piece(piece)
    {
    }

    std::uint64_t size() const override { return m_payload.size(); }
    Result<std::size_t> read(std::span<char> buffer) override
    {
        if (fail_at_read && reads.size() == *fail_at_read)
            return larkspire::error_text("the payload went away");
        std::this_thread::sleep_for(pause_before_read);
        std::size_t const length = std::min({ buffer.size(), m_piece, m_payload.size() - m_offset });
        std::copy_n(m_payload.data() + m_offset, length, buffer.data());
        m_offset += length;
        reads.push_back(length);
        return length;
    }
    bool rewind() override
    {
        ++rewinds;
        m_offset = 0;
        return can_rewind;
    }

    std::optional<std::size_t> fail_at_read;
    std::chrono::milliseconds pause_before_read {}; // Pacing of its own, as a body that waits its turn does.
    bool can_rewind = true;
    std::vector<std::size_t> reads;
    int rewinds = 0;

private:
    std::string m_payload;
    std::size_t m_piece;
    std::size_t m_offset = 0;
};

// As many bytes as announced, none of them kept.
class EndlessSource final : public BodySource {
public:
    std::uint64_t size() const override { return 1ull << 30; }
    Result<std::size_t> read(std::span<char> buffer) override
    {
        std::fill(buffer.begin(), buffer.end(), 'x');
        return buffer.size();
    }
    bool rewind() override { return true; }
};

std::string payload_of(std::size_t length)
{
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    return payload;
}

class Clients : public BackendTest {
protected:
    Client shared(TimeoutKey key = std::nullopt)
    {
        auto built = client(app, key);
        EXPECT_TRUE(built) << built.error().message;
        return *built;
    }
    // A client with the common settings and these time-outs.
    std::optional<Client> with_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds total)
    {
        auto builder = build_client(app);
        EXPECT_TRUE(builder) << builder.error().message;
        if (!builder)
            return std::nullopt;
        auto built = builder->read_timeout(read).timeout(total).build();
        EXPECT_TRUE(built) << built.error().message;
        if (!built)
            return std::nullopt;
        return *built;
    }
    std::vector<json> received(std::string_view filter)
    {
        auto records = backend->requests(filter);
        EXPECT_TRUE(records) << records.error().message;
        return records ? *records : std::vector<json>();
    }
};

TEST_F(Clients, OneClientPerKeyUntilRebuilt)
{
    Client const none = shared();
    Client const thirty = shared(30s);
    EXPECT_EQ(shared(), none);
    EXPECT_EQ(shared(30s), thirty);
    EXPECT_NE(none, thirty);
    EXPECT_NE(shared(std::chrono::nanoseconds(30s) + 1ns), thirty);

    auto const generation = client_generation();
    rebuild_clients();
    EXPECT_EQ(client_generation(), generation + 1);
    EXPECT_NE(shared(), none);
    EXPECT_NE(shared(30s), thirty);
    // A client held across the rebuild keeps working.
    auto answer = none.send(Request::get(backend->origin()));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
}

TEST_F(Clients, ADurationKeyHandsRedirectsOverAndNoneFollowsAtMostTen)
{
    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/moved" }, { "status", 302 }, { "headers", { { "location", "/landing" } } }, { "count", -1 } },
        { { "path", "/landing" }, { "body", "landed" }, { "count", -1 } },
        { { "path", "/loop" }, { "status", 302 }, { "headers", { { "location", "/loop" } } }, { "count", -1 } },
        { { "path", "/to-plain" }, { "status", 301 },
            { "headers", { { "location", fmt::format("http://localhost:{}/landing", backend->port()) } } } },
    })));

    auto handed = shared(30s).send(Request::get(backend->url("localhost", "/moved")));
    ASSERT_TRUE(handed) << handed.error().message;
    EXPECT_EQ(handed->status, 302);
    EXPECT_EQ(handed->header("Location"), "/landing");
    EXPECT_TRUE(received("path=/landing").empty());

    auto followed = shared().send(Request::get(backend->url("localhost", "/moved")));
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "landed");

    auto looped = shared().send(Request::get(backend->url("localhost", "/loop")));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().message, "error following redirect: too many redirects");
    EXPECT_EQ(received("path=/loop").size(), 11u); // The first request and ten redirects.

    auto plain = shared().send(Request::get(backend->url("localhost", "/to-plain")));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "error sending request: the URL scheme isn't allowed");
}

TEST_F(Clients, ABodySourceIsSentInOrderAndFromItsStartAgainAfterARedirect)
{
    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/kept" }, { "status", 307 }, { "headers", { { "location", "/landing" } } } },
        { { "path", "/seen-other" }, { "status", 303 }, { "headers", { { "location", "/landing" } } } },
        { { "path", "/landing" }, { "body", "landed" }, { "count", -1 } },
    })));
    std::string const payload = payload_of(40000);
    auto post = [&](std::string_view path, std::shared_ptr<RecordingSource> const& source) {
        auto request = Request::post(backend->url("localhost", path), "", "application/octet-stream");
        request.body_source = source;
        return shared().send(request);
    };

    auto source = std::make_shared<RecordingSource>(payload, 10000);
    auto answer = post("/kept", source);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->body, "landed");
    // Each hop read the whole payload in the source's pieces, the second from its first byte.
    EXPECT_EQ(source->rewinds, 1);
    EXPECT_EQ(source->reads, (std::vector<std::size_t> { 10000, 10000, 10000, 10000, 10000, 10000, 10000, 10000 }));
    auto kept = received("path=/kept");
    auto landed = received("path=/landing");
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_EQ(landed.size(), 1u);
    for (auto const& record : { kept[0], landed[0] }) {
        EXPECT_EQ(record["method"], "POST");
        EXPECT_EQ(record["headers"]["content-length"], "40000");
        EXPECT_EQ(record["body"], payload);
    }

    // A 303 goes on as a GET without the body.
    auto other = std::make_shared<RecordingSource>(payload, 30000);
    ASSERT_TRUE(post("/seen-other", other));
    EXPECT_EQ(other->rewinds, 0);
    EXPECT_EQ(other->reads, (std::vector<std::size_t> { 30000, 10000 }));
    landed = received("path=/landing");
    ASSERT_EQ(landed.size(), 2u);
    EXPECT_EQ(landed[1]["method"], "GET");
    EXPECT_EQ(landed[1]["bodySize"], 0);
}

TEST_F(Clients, ABodySourceThatFailsEndsTheRequestWithItsText)
{
    ASSERT_TRUE(
        backend->script({ { "path", "/kept" }, { "status", 307 }, { "headers", { { "location", "/landing" } } } }));
    auto request = Request::post(backend->url("localhost", "/upload"), "", "text/plain");
    auto failing = std::make_shared<RecordingSource>(payload_of(50000), 16384);
    failing->fail_at_read = 1;
    request.body_source = failing;
    SendFailure failure;
    auto failed = shared().send(request, failure);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "error sending request: the payload went away");
    EXPECT_EQ(failure.cause, SendFailure::Cause::Other);

    auto once = std::make_shared<RecordingSource>(payload_of(10), 16384);
    once->can_rewind = false;
    request.url = backend->url("localhost", "/kept");
    request.body_source = once;
    auto not_again = shared().send(request);
    ASSERT_FALSE(not_again);
    EXPECT_EQ(not_again.error().message, "error following redirect: the body can't be sent again");

    request.body = "and a body";
    auto both = shared().send(request);
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "builder error: a request with both a body and a body source");
}

TEST_F(Clients, AFailureSaysWhetherNoConnectionCouldBeMade)
{
    SendFailure failure { SendFailure::Cause::Other, 1 };
    ASSERT_TRUE(shared().send(Request::get(backend->origin()), failure));
    EXPECT_EQ(failure.cause, SendFailure::Cause::None);
    EXPECT_EQ(failure.proxy_status, 0);

    int const closed_port = Listener().port();
    auto refused = shared().send(Request::get(fmt::format("https://localhost:{}/", closed_port)), failure);
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure.cause, SendFailure::Cause::Connect) << refused.error().message;

    auto unpinned = shared().send(Request::get(backend->url(unpinned_host)), failure);
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(failure.cause, SendFailure::Cause::Other) << unpinned.error().message;

    ASSERT_TRUE(backend->script({ { "path", "/dropped" }, { "drop", true }, { "count", 2 } }));
    auto dropped = shared().send(Request::get(backend->url("localhost", "/dropped")), failure);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(failure.cause, SendFailure::Cause::Other) << dropped.error().message;

    auto builder = build_client(app);
    ASSERT_TRUE(builder);
    LoginProxy proxy;
    auto through_proxy = ClientBuilder(*builder).proxy(proxy.url()).build();
    ASSERT_TRUE(through_proxy);
    auto tunnel = through_proxy->send(Request::get(backend->origin()), failure);
    ASSERT_FALSE(tunnel);
    EXPECT_EQ(failure.cause, SendFailure::Cause::ProxyTunnel) << tunnel.error().message;
    EXPECT_EQ(failure.proxy_status, 407);

    // Accepted but never answered, not even the TLS handshake: no connection within the connect time-out.
    ASSERT_TRUE(backend->control("POST", "/link/behaviour", json { { "silentAfterAccept", true } }));
    auto patient = ClientBuilder(*builder).connect_timeout(300ms).build();
    ASSERT_TRUE(patient);
    auto silent = patient->send(Request::get(backend->origin()), failure);
    ASSERT_TRUE(backend->control("POST", "/link/behaviour", json { { "silentAfterAccept", false } }));
    ASSERT_FALSE(silent);
    EXPECT_EQ(failure.cause, SendFailure::Cause::Connect) << silent.error().message;
}

TEST_F(Clients, APlainHttpUrlFailsWithoutConnecting)
{
    Listener listener;
    for (TimeoutKey key : { TimeoutKey(), TimeoutKey(30s) }) {
        auto answer = shared(key).send(Request::get(fmt::format("http://127.0.0.1:{}/", listener.port())));
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, "error sending request: the URL scheme isn't allowed");
    }
    EXPECT_FALSE(listener.has_pending_connection());
}

TEST_F(Clients, TheProbeCountsEveryAnswerButALoginRequest)
{
    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/" }, { "method", "HEAD" }, { "status", 404 } },
        { { "path", "/" }, { "method", "HEAD" }, { "status", 500 } },
        { { "path", "/" }, { "method", "HEAD" }, { "status", 302 }, { "headers", { { "location", "/elsewhere" } } } },
        { { "path", "/" }, { "method", "HEAD" }, { "status", 407 } },
    })));
    for (int status : { 404, 500, 302 }) {
        SCOPED_TRACE(status);
        auto probed = probe_backend(std::nullopt);
        EXPECT_TRUE(probed) << probed.error().message;
    }
    auto login = probe_backend(std::nullopt);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error().message, "the proxy asks for a login");
    EXPECT_TRUE(received("path=/elsewhere").empty());

    LoginProxy proxy;
    auto through_proxy = probe_backend(proxy.url());
    ASSERT_FALSE(through_proxy);
    EXPECT_EQ(through_proxy.error().message, "the proxy asks for a login");

    int const closed_port = Listener().port();
    auto refused = probe_backend(fmt::format("http://127.0.0.1:{}", closed_port));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message.starts_with("error sending request: ")) << refused.error().message;

    auto unusable = probe_backend("not a proxy URL");
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().message, "builder error: the proxy URL can't be used");
}

TEST_F(Clients, TheUserAgentIsSentOnceItIsSet)
{
    ASSERT_TRUE(user_agent().empty()) << "this test needs a process of its own";
    ASSERT_TRUE(shared().send(Request::get(backend->origin())));
    set_user_agent(format_user_agent("2.0.8", "linux"));
    rebuild_clients();
    ASSERT_TRUE(shared().send(Request::get(backend->origin())));

    auto records = received("path=/");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_FALSE(records[0]["headers"].contains("user-agent"));
    EXPECT_EQ(records[1]["headers"]["user-agent"], "Larkspire/2.0.8 (linux; linux)");
}

TEST_F(Clients, TheTraceHeaderReachesTheServerInW3cForm)
{
    auto root_request = Request::get(backend->origin());
    TraceContext const root = new_trace(root_request, std::nullopt);
    auto child_request = Request::get(backend->origin());
    TraceContext const child = new_trace(child_request, root);
    ASSERT_TRUE(shared().send(root_request));
    ASSERT_TRUE(shared().send(child_request));

    auto records = received("path=/");
    ASSERT_EQ(records.size(), 2u);
    std::regex const form("00-[0-9a-f]{32}-[0-9a-f]{12}4[0-9a-f]{3}-01");
    std::string const first = records[0]["headers"]["traceparent"];
    std::string const second = records[1]["headers"]["traceparent"];
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_EQ(first, fmt::format("00-{}-{}-01", root.trace_id, root.span_id));
    EXPECT_EQ(second, fmt::format("00-{}-{}-01", root.trace_id, child.span_id));
    EXPECT_NE(child.span_id, root.span_id);
    EXPECT_EQ(child.parent_span_id, root.span_id);
}

TEST_F(Clients, MisbehavingAnswersFailWithinTheirTimeOuts)
{
    struct Case {
        std::string name;
        json script;
        std::string expected_start;
        std::string expected_part;
    };
    std::vector<Case> const cases {
        { "no headers for longer than the read time-out", { { "delayMs", 5000 } },
            "error sending request: ", "Operation too slow" },
        { "a body slower than the total time-out", { { "body", std::string(100, 'x') }, { "bytesPerSecond", 20 } },
            "error reading response body: ", "Operation timed out" },
        { "a truncated body", { { "body", std::string(100, 'x') }, { "truncateAfter", 10 } },
            "error reading response body: ", "transfer closed with 90 bytes remaining to read" },
        { "a body beyond the limit", { { "hugeBytes", 3 << 20 } },
            "error reading response body: ", "the body is larger than 1048576 bytes" },
        // Twice: libcurl tries a request again once when a kept-alive connection turns out to be closed.
        { "a dropped connection", { { "drop", true }, { "count", 2 } },
            "error sending request: ", "Empty reply from server" },
    };
    auto const impatient = with_timeouts(1s, 2s);
    ASSERT_TRUE(impatient);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        json script = row.script;
        script["path"] = "/misbehave";
        ASSERT_TRUE(backend->script(script));
        auto request = Request::get(backend->url("localhost", "/misbehave"));
        request.max_body_bytes = 1 << 20;
        auto const started = std::chrono::steady_clock::now();
        auto answer = impatient->send(request);
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer);
        EXPECT_TRUE(answer.error().message.starts_with(row.expected_start)) << answer.error().message;
        EXPECT_NE(answer.error().message.find(row.expected_part), std::string::npos) << answer.error().message;
        EXPECT_EQ(answer.error().message.find("/misbehave"), std::string::npos) << "no URL in the text";
        EXPECT_LT(took, 3500ms);
    }
}

TEST_F(Clients, AStopEndsARequestThatWaitsForItsAnswerAndOneStoppedBeforeSendsNothing)
{
    ASSERT_TRUE(backend->script({ { "path", "/held" }, { "delayMs", 30000 } }));
    std::stop_source stop;
    auto request = Request::get(backend->url("localhost", "/held"));
    request.stop = stop.get_token();
    Result<Response> answer;
    std::chrono::steady_clock::time_point ended;
    std::thread waiting([&] {
        answer = shared().send(request);
        ended = std::chrono::steady_clock::now();
    });
    auto const held = backend->wait_for_requests("path=/held", 1, 10s);
    auto const stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
    waiting.join();
    ASSERT_TRUE(held && held->size() == 1u) << "the request reached the server";
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, "error sending request: the request was stopped");
    // Sooner than the client's own wait for its connection, which would end without the stop's wake-up.
    EXPECT_LT(ended - stopped_at, 500ms);

    auto const again = shared().send(request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "error sending request: the request was stopped");
    EXPECT_EQ(received("path=/held").size(), 1u) << "nothing sent once stopped";
}

// The total time-out is the longer one here, but short enough to end first a request whose read time-out took
// the bytes it had just sent for an answer coming in.
TEST_F(Clients, TheReadTimeOutBoundsEveryWaitForTheAnswerWhateverTheMethod)
{
    struct Case {
        std::string name;
        std::string method;
        std::string body;
        std::shared_ptr<BodySource> source;
        json script;
        std::string expected;
    };
    json const never { { "delayMs", 60'000 } };
    std::string const too_slow = "Operation too slow. Less than 1 bytes/sec transferred the last 0.5 seconds";
    std::vector<Case> const cases {
        { "a GET", "GET", "", nullptr, never, "error sending request: " + too_slow },
        { "a POST with a body", "POST", payload_of(4096), nullptr, never, "error sending request: " + too_slow },
        { "a PUT with a body source", "PUT", "", std::make_shared<RecordingSource>(payload_of(65536), 16384), never,
            "error sending request: " + too_slow },
        { "a DELETE", "DELETE", "", nullptr, never, "error sending request: " + too_slow },
        { "a POST whose answer stops after its head", "POST", payload_of(100), nullptr,
            { { "body", "slow" }, { "bytesPerSecond", 1 } }, "error reading response body: " + too_slow },
    };
    auto const impatient = with_timeouts(500ms, 4s);
    ASSERT_TRUE(impatient);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        json script = row.script;
        script["path"] = "/held";
        ASSERT_TRUE(backend->script(script));
        auto request = Request::get(backend->url("localhost", "/held"));
        request.method = row.method;
        request.body = row.body;
        request.body_source = row.source;
        SendFailure failure;
        auto answer = impatient->send(request, failure);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().message, row.expected);
        EXPECT_EQ(failure.cause, SendFailure::Cause::Other);
        ASSERT_TRUE(backend->control("DELETE", "/scripts"));
    }
}

TEST_F(Clients, AnUploadThatTheServerStopsTakingFailsWithTheReadTimeOut)
{
    Listener never_reads; // The connection waits in its queue: the socket buffers fill, then nothing moves.
    auto client = ClientBuilder().read_timeout(500ms).timeout(4s).build();
    ASSERT_TRUE(client);
    auto request = Request::post(fmt::format("http://127.0.0.1:{}/upload", never_reads.port()), "", "text/plain");
    request.body_source = std::make_shared<EndlessSource>();
    SendFailure failure;
    auto answer = client->send(request, failure);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
        "error sending request: Operation too slow. Less than 1 bytes/sec transferred the last 0.5 seconds");
    EXPECT_EQ(failure.cause, SendFailure::Cause::Other);
}

TEST_F(Clients, ASlowButSteadyExchangeOutlastsTheReadTimeOut)
{
    auto const patient = with_timeouts(1s, 30s);
    ASSERT_TRUE(patient);

    // Six bytes half a second apart, to a POST.
    ASSERT_TRUE(backend->script({ { "path", "/trickle" }, { "body", "steady" }, { "bytesPerSecond", 2 } }));
    auto trickled = patient->send(Request::post(backend->url("localhost", "/trickle"), "question", "text/plain"));
    ASSERT_TRUE(trickled) << trickled.error().message;
    EXPECT_EQ(trickled->body, "steady");

    // The body's own pauses are no stall of the connection, however long.
    auto request = Request::post(backend->url("localhost", "/paced"), "", "text/plain");
    auto paced = std::make_shared<RecordingSource>(payload_of(3 * 16384), 16384);
    paced->pause_before_read = 1500ms;
    request.body_source = paced;
    ASSERT_TRUE(backend->script({ { "path", "/paced" }, { "body", "taken" } }));
    auto taken = patient->send(request);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(taken->body, "taken");
    auto records = received("path=/paced");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["bodySize"], 3 * 16384);
}

TEST_F(Clients, AHeadAnswerMayAnnounceABodyBeyondTheLimit)
{
    ASSERT_TRUE(backend->script({ { "path", "/" }, { "method", "HEAD" }, { "hugeBytes", 3 << 20 } }));
    auto request = Request::head(backend->origin());
    request.max_body_bytes = 1 << 20;
    auto answer = shared().send(request);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->header("content-length"), std::to_string(3 << 20));
}

TEST_F(Clients, TheUpdaterClientVerifiesWithTheTlsCopyHandedOver)
{
    auto tls = tls_config();
    ASSERT_TRUE(tls) << tls.error().message;
    auto settings = configure_update_client(ClientBuilder(), *tls).settings();
    EXPECT_EQ(settings.connect_timeout, 180s);
    EXPECT_EQ(settings.read_timeout, 30s);
    EXPECT_EQ(settings.timeout, 1800s);

    auto pinned = configure_update_client(ClientBuilder(), *tls).build();
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->send(Request::get(backend->origin())));
    auto unpinned = pinned->send(Request::get(backend->url(unpinned_host)));
    ASSERT_FALSE(unpinned);
    EXPECT_EQ(unpinned.error().message, "error sending request: unpinned.localhost isn't pinned");
    auto plain = pinned->send(Request::get(fmt::format("http://localhost:{}/", backend->port())));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message, "error sending request: the URL scheme isn't allowed");
}

TEST_F(Clients, ManyThreadsShareOneClient)
{
    Client const none = shared();
    std::atomic<int> answered { 0 };
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < 8; ++thread) {
            threads.emplace_back([&] {
                for (int request = 0; request < 20; ++request) {
                    auto answer = none.send(Request::get(backend->origin()));
                    if (answer && answer->status == 200)
                        ++answered;
                }
            });
        }
    }
    EXPECT_EQ(answered, 160);
}

} // namespace
} // namespace larkspire::http::test
