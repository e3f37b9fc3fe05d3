// The backend requests of an execution against the local test backend: authorisation, the execution's trace,
// statuses handed back as they are, the token refresh after a 401, one retry when no connection could be made,
// bodies streamed in chunks with the priority of the vision search's uploads, and paths built from outside texts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/backend.h"
#include "http/backend_test_fixture.h"
#include "rpa/engine/backend.h"
#include "ws/session.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

class FakeSignIn final : public SignIn {
public:
    std::optional<std::string> access_token() override
    {
        std::lock_guard lock(m_mutex);
        return token;
    }
    void spawn_refresh() override { ++refreshes; }

    std::optional<std::string> token = "access-1";
    std::atomic<int> refreshes = 0;

private:
    std::mutex m_mutex;
};

class RecordingSink final : public MessageSink {
public:
    void send(EngineMessage message) override { messages.push_back(std::move(message)); }
    std::vector<EngineMessage> messages;
};

// A port on 127.0.0.1 that nothing listens on.
int closed_port()
{
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class ExecutionBackendTest : public http::test::BackendTest {
protected:
    std::shared_ptr<ExecutionBackend> make(BackendLinks links = {})
    {
        if (!links.sign_in)
            links.sign_in = sign_in;
        if (!links.messages)
            links.messages = sink;
        links.priority = &priority;
        return make_execution_backend(app, execution_trace, std::move(links));
    }

    std::vector<nlohmann::json> recorded(std::string_view path_filter = "/api/v1/*")
    {
        auto records = backend->requests(fmt::format("path={}", path_filter));
        EXPECT_TRUE(records) << records.error().message;
        return records ? *records : std::vector<nlohmann::json> {};
    }

    // The trace context that a traceparent header names.
    static std::pair<std::string, std::string> trace_of(std::string const& traceparent)
    {
        EXPECT_EQ(traceparent.size(), 55u) << traceparent;
        return { traceparent.substr(3, 32), traceparent.substr(36, 16) };
    }

    http::TraceContext const execution_trace = http::TraceContext::create();
    std::shared_ptr<FakeSignIn> sign_in = std::make_shared<FakeSignIn>();
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    PriorityUploads priority;
};

TEST_F(ExecutionBackendTest, AnAuthorisedRequestInTheExecutionsTrace)
{
    ASSERT_TRUE(backend->script(nlohmann::json {
        { "path", "/api/v1/computerapp/rpaexecution/e1/input/a" }, { "method", "GET" }, { "json", { { "v", 1 } } } }));
    auto result = make()->request("GET", "computerapp/rpaexecution/e1/input/a?x=1", 30s, {});
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(Json::parse(result->body), Json::parse(R"({"v": 1})"));

    auto records = recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["path"], "/api/v1/computerapp/rpaexecution/e1/input/a?x=1");
    EXPECT_EQ(records[0]["headers"]["authorization"], "Bearer access-1");
    auto [trace_id, span_id] = trace_of(records[0]["headers"]["traceparent"]);
    EXPECT_EQ(trace_id, execution_trace.trace_id);
    EXPECT_EQ(span_id, result->trace.span_id);
    EXPECT_EQ(result->trace.trace_id, execution_trace.trace_id);
    EXPECT_EQ(result->trace.parent_span_id, execution_trace.span_id);
    EXPECT_NE(result->trace.span_id, execution_trace.span_id);
    EXPECT_EQ(result->trace.span_id[12], '4');
}

TEST_F(ExecutionBackendTest, StatusesAreHandedBackAndA401StartsOneRefresh)
{
    struct Case {
        int status;
        int refreshes;
        std::string line; // the debug line's start, or "" for none
    };
    for (auto const& row : std::vector<Case> {
             { 204, 0, "" },
             { 404, 0, "GET status/x returned 404 Not Found [traceId=" },
             { 401, 1, "GET status/x returned 401 Unauthorized [traceId=" },
             { 500, 0, "GET status/x returned 500 Internal Server Error [traceId=" },
         }) {
        SCOPED_TRACE(row.status);
        sign_in->refreshes = 0;
        ASSERT_TRUE(backend->script(nlohmann::json { { "path", "/api/v1/status/x" }, { "status", row.status } }));
        auto const before = messages().size();
        auto result = make()->request("GET", "status/x", std::nullopt, {});
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(result->status, row.status);
        EXPECT_EQ(sign_in->refreshes, row.refreshes);
        auto const lines = messages();
        std::vector<std::string> const added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
        if (row.line.empty()) {
            EXPECT_TRUE(added.empty()) << added.front();
        } else {
            ASSERT_EQ(added.size(), 1u);
            EXPECT_TRUE(added[0].starts_with(row.line)) << added[0];
            EXPECT_TRUE(added[0].ends_with(result->trace.text())) << added[0];
        }
    }
    // The request is not repeated after a 401: the caller decides.
    EXPECT_EQ(recorded("/api/v1/status/x").size(), 4u);
}

TEST_F(ExecutionBackendTest, NothingIsSentWithoutATokenOrWithABadContentTypeOrURL)
{
    sign_in->token.reset();
    auto unsigned_in = make()->request("GET", "a", 30s, {});
    ASSERT_FALSE(unsigned_in);
    EXPECT_EQ(unsigned_in.error(), BackendError::not_signed_in());
    EXPECT_EQ(unsigned_in.error().text, "Not logged in");

    sign_in->token = "access-1";
    for (std::string content_type :
        std::vector<std::string> { "a\nb", "text/plain\r", std::string("a\0b", 3), "a\x7f" }) {
        auto refused = make()->request_with_body("POST", "upload", RequestBody { content_type, "data", false }, 30s);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, BackendError::Kind::InvalidRequest);
    }
    // A path that makes no URL is no request either; no retry can mend it.
    auto invalid = make()->request("POST", "computerapp/screenshot/a b/1", 30s, {});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), BackendError::invalid_request("builder error: invalid URL"));
    EXPECT_TRUE(recorded().empty());

    // A tab is allowed.
    auto tab
        = make()->request_with_body("POST", "upload", RequestBody { "text/plain;\tcharset=utf-8", "data", false }, 30s);
    ASSERT_TRUE(tab) << tab.error().text;
    auto records = recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"], "data");
    EXPECT_EQ(records[0]["headers"]["content-type"], "text/plain;\tcharset=utf-8");
}

TEST_F(ExecutionBackendTest, AnUnreachableBackendIsTriedOnceMoreAfterASecond)
{
    auto settings = backend->backend();
    ASSERT_TRUE(settings) << settings.error().message;
    settings->base_url = fmt::format("https://localhost:{}", closed_port());
    http::set_backend(*settings);

    auto const before = messages().size();
    auto const started = std::chrono::steady_clock::now();
    auto result = make()->request("GET", "computerapp/x", 30s, {});
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, BackendError::Kind::Failure);
    EXPECT_TRUE(result.error().text.starts_with("error sending request")) << result.error().text;
    EXPECT_GE(took, 1s);
    EXPECT_LT(took, 5s);

    auto const lines = messages();
    std::vector<std::string> const added(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    ASSERT_EQ(added.size(), 2u);
    EXPECT_TRUE(added[0].starts_with("Connecting to the backend failed, trying once more: error sending request"))
        << added[0];
    EXPECT_TRUE(added[1].starts_with("computerapp/x failed: error sending request")) << added[1];
    // Both attempts belong to the execution's trace, each with a span of its own.
    auto const trace_marker = fmt::format("[traceId={} spanId=", execution_trace.trace_id);
    auto span_in = [&](std::string const& line) {
        auto const at = line.find(trace_marker);
        EXPECT_NE(at, std::string::npos) << line;
        return at == std::string::npos ? std::string() : line.substr(at + trace_marker.size(), 16);
    };
    EXPECT_NE(span_in(added[0]), span_in(added[1]));

    // A priority body is counted by each attempt's stream and by neither once they are dropped.
    BackendLinks quick;
    quick.connect_retry_delay = 10ms;
    auto priority_result
        = make(std::move(quick))->request_with_body("POST", "vision", RequestBody { "image/png", "png", true }, 30s);
    ASSERT_FALSE(priority_result);
    EXPECT_EQ(priority.count(), 0u);
}

std::string payload_of(std::size_t length)
{
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = static_cast<char>('a' + i % 26);
    return payload;
}

// The chunks that a stream hands to a reader with room for `room` bytes at a time, until its end.
std::vector<std::size_t> chunks_of(backend::BodyStream& stream, std::string& read, std::size_t room = 65536)
{
    std::vector<std::size_t> chunks;
    std::string buffer(room, '\0');
    while (true) {
        auto got = stream.read(buffer);
        EXPECT_TRUE(got) << got.error().message;
        if (!got || *got == 0)
            return chunks;
        chunks.push_back(*got);
        read.append(buffer, 0, *got);
    }
}

TEST(BodyStream, HandsThePayloadOverInChunksOfAtMost16KiB)
{
    struct Case {
        std::size_t length;
        std::size_t room;
        std::vector<std::size_t> chunks;
    };
    for (auto const& row : std::vector<Case> {
             { 0, 65536, {} },
             { 1, 65536, { 1 } },
             { 16384, 65536, { 16384 } },
             { 16385, 65536, { 16384, 1 } },
             { 40000, 65536, { 16384, 16384, 7232 } },
             { 2500, 1000, { 1000, 1000, 500 } },
         }) {
        SCOPED_TRACE(fmt::format("{} bytes, room for {}", row.length, row.room));
        PriorityUploads uploads;
        std::string const payload = payload_of(row.length);
        backend::BodyStream stream(payload, false, uploads);
        EXPECT_EQ(stream.size(), row.length);
        std::string read;
        EXPECT_EQ(chunks_of(stream, read, row.room), row.chunks);
        EXPECT_EQ(read, payload);

        // Restarted, it hands the same chunks over again.
        ASSERT_TRUE(stream.rewind());
        std::string again;
        EXPECT_EQ(chunks_of(stream, again, row.room), row.chunks);
        EXPECT_EQ(again, payload);
    }
}

TEST(BodyStream, APriorityBodyCountsUntilItsLastChunkIsHandedOverOrItIsDropped)
{
    PriorityUploads uploads;
    std::string const payload = payload_of(16385);
    std::string buffer(65536, '\0');
    {
        backend::BodyStream stream(payload, true, uploads);
        EXPECT_EQ(uploads.count(), 1u);
        ASSERT_EQ(stream.read(buffer), 16384u);
        EXPECT_EQ(uploads.count(), 1u);
        ASSERT_EQ(stream.read(buffer), 1u);
        EXPECT_EQ(uploads.count(), 0u);
        ASSERT_EQ(stream.read(buffer), 0u);
        // Sent again (a redirect, a closed kept-alive connection), it counts again until its end.
        ASSERT_TRUE(stream.rewind());
        EXPECT_EQ(uploads.count(), 1u);
    }
    EXPECT_EQ(uploads.count(), 0u);

    {
        backend::BodyStream first(payload, true, uploads);
        backend::BodyStream second(payload, true, uploads);
        ASSERT_EQ(first.read(buffer), 16384u);
        EXPECT_EQ(uploads.count(), 2u);
    }
    EXPECT_EQ(uploads.count(), 0u); // Both dropped before their ends.

    backend::BodyStream empty("", true, uploads);
    EXPECT_EQ(uploads.count(), 0u);
    backend::BodyStream normal(payload, false, uploads);
    EXPECT_EQ(uploads.count(), 0u);
}

TEST(BodyStream, ANormalBodyHandsOverNoChunkWhileAPriorityBodyStreams)
{
    PriorityUploads uploads; // 20 s at most per wait: far beyond this test.
    std::string const payload = payload_of(16385);
    std::string normal_buffer(65536, '\0');
    std::string priority_buffer(65536, '\0');

    backend::BodyStream normal(payload, false, uploads);
    ASSERT_EQ(normal.read(normal_buffer), 16384u); // No priority body: at once.

    backend::BodyStream priority(payload, true, uploads);
    ASSERT_EQ(priority.read(priority_buffer), 16384u);
    std::atomic<bool> handed_over = false;
    std::thread reader([&] {
        EXPECT_EQ(normal.read(normal_buffer), 1u);
        handed_over = true;
    });
    // Time enough for a chunk that did not wait; none is needed for one that does.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(handed_over);
    ASSERT_EQ(priority.read(priority_buffer), 1u); // Its last chunk: the normal body goes on.
    reader.join();
    EXPECT_TRUE(handed_over);
}

TEST(BodyStream, ANormalBodyWaitsNoLongerThanTheLimitBeforeEachChunk)
{
    PriorityUploads uploads(1ms);
    uploads.begin(); // A priority upload that hangs.
    std::string const payload = payload_of(40000);
    backend::BodyStream normal(payload, false, uploads);
    std::string read;
    EXPECT_EQ(chunks_of(normal, read), (std::vector<std::size_t> { 16384, 16384, 7232 }));
    EXPECT_EQ(read, payload);
    EXPECT_EQ(uploads.count(), 1u);
}

TEST_F(ExecutionBackendTest, BodiesReachTheBackendWhole)
{
    for (std::size_t length : { 0, 1, 16384, 16385, 200000 }) {
        for (bool priority_body : { false, true }) {
            SCOPED_TRACE(fmt::format("{} bytes, priority {}", length, priority_body));
            ASSERT_TRUE(backend->reset());
            std::string const payload = payload_of(length);
            auto result = make()->request_with_body(
                "PUT", "upload", RequestBody { "application/octet-stream", payload, priority_body }, 30s);
            ASSERT_TRUE(result) << result.error().text;
            auto records = recorded();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0]["method"], "PUT");
            EXPECT_EQ(records[0]["headers"]["content-length"], std::to_string(length));
            EXPECT_EQ(records[0]["headers"]["content-type"], "application/octet-stream");
            EXPECT_EQ(records[0]["bodySize"], length);
            EXPECT_EQ(records[0]["body"], payload);
            EXPECT_EQ(priority.count(), 0u);
        }
    }
}

TEST_F(ExecutionBackendTest, ANormalUploadWaitsWhileAPriorityUploadStreams)
{
    priority.begin(); // A priority body that has not handed over its last chunk.
    std::thread normal_upload([&] {
        auto result = make()->request_with_body(
            "POST", "screenshot", RequestBody { "image/png", payload_of(16385), false }, 30s);
        EXPECT_TRUE(result) << result.error().text;
    });
    auto early = backend->wait_for_requests("path=/api/v1/screenshot", 1, 300ms);
    ASSERT_TRUE(early) << early.error().message;
    EXPECT_TRUE(early->empty()) << "the body arrived before the priority upload ended";
    priority.end();
    normal_upload.join();
    auto records = recorded("/api/v1/screenshot");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["bodySize"], 16385);
}

TEST_F(ExecutionBackendTest, APriorityUploadCountsOnlyUntilItsLastChunkIsTaken)
{
    // The answer comes late, but the body was taken long before: normal uploads go on meanwhile.
    ASSERT_TRUE(backend->script(nlohmann::json { { "path", "/api/v1/vision" }, { "delayMs", 2000 } }));
    auto execution = make();
    std::atomic<bool> answered = false;
    std::thread priority_upload([&] {
        auto result
            = execution->request_with_body("POST", "vision", RequestBody { "image/png", payload_of(40000), true }, 30s);
        EXPECT_TRUE(result) << result.error().text;
        answered = true;
    });
    auto arrived = backend->wait_for_requests("path=/api/v1/vision", 1, 10s);
    ASSERT_TRUE(arrived && arrived->size() == 1);
    EXPECT_EQ((*arrived)[0]["bodySize"], 40000);
    EXPECT_EQ(priority.count(), 0u);
    auto normal = execution->request_with_body("POST", "screenshot", RequestBody { "image/png", "shot", false }, 30s);
    ASSERT_TRUE(normal) << normal.error().text;
    EXPECT_FALSE(answered);
    priority_upload.join();
}

TEST(PriorityUploads, AWaitEndsWhenTheCountReachesZeroOrAfterItsLimit)
{
    PriorityUploads uploads;
    uploads.end(); // Never below 0.
    EXPECT_EQ(uploads.count(), 0u);
    auto started = std::chrono::steady_clock::now();
    uploads.wait_until_none();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

    uploads.begin();
    uploads.begin();
    started = std::chrono::steady_clock::now();
    uploads.wait_until_none(100ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    std::thread ender([&] {
        uploads.end();
        uploads.end();
    });
    uploads.wait_until_none(60s);
    EXPECT_EQ(uploads.count(), 0u);
    ender.join();
}

TEST_F(ExecutionBackendTest, MessagesGoToTheSinkInANewSpanOfTheExecution)
{
    auto execution = make();
    execution->send_message("computerApp.rpaExecutionCompleted", Json { { "executionId", "e1" } });
    execution->send_message("computerApp.rpaExecutionCompleted", Json::object());
    ASSERT_EQ(sink->messages.size(), 2u);
    EXPECT_EQ(sink->messages[0].event, "computerApp.rpaExecutionCompleted");
    EXPECT_EQ(sink->messages[0].data, Json({ { "executionId", "e1" } }));
    EXPECT_EQ(sink->messages[0].trace.trace_id, execution_trace.trace_id);
    EXPECT_EQ(sink->messages[0].trace.parent_span_id, execution_trace.span_id);
    EXPECT_NE(sink->messages[0].trace.span_id, sink->messages[1].trace.span_id);

    // Without a connection the message is dropped.
    BackendLinks unconnected;
    unconnected.sign_in = sign_in;
    make_execution_backend(app, execution_trace, unconnected)->send_message("x", Json());
}

TEST_F(ExecutionBackendTest, TheSessionSinkQueuesSendCommands)
{
    auto [sender, receiver] = ws::make_channel<ws::SessionCommand>();
    app.manage<ws::SessionHandle>(std::move(sender));
    BackendLinks links;
    links.messages = session_message_sink(app);
    make(std::move(links))->send_message("computerApp.rpaExecutionCompleted", Json { { "a", 1 } });
    auto command = receiver.try_receive();
    ASSERT_TRUE(command);
    auto const& send = std::get<ws::command::Send>(*command);
    EXPECT_EQ(send.event, "computerApp.rpaExecutionCompleted");
    EXPECT_EQ(send.data, Json({ { "a", 1 } }));
    EXPECT_EQ(send.trace.trace_id, execution_trace.trace_id);
    EXPECT_EQ(send.trace.parent_span_id, execution_trace.span_id);
}

TEST_F(ExecutionBackendTest, TextsInAPathStayOneSegment)
{
    struct Case {
        std::string text;
        std::string segment;
    };
    for (auto const& row : std::vector<Case> {
             { "e1", "e1" },
             { "../e?x=1#f", "..%2Fe%3Fx%3D1%23f" },
             { "..", "%2E%2E" },
             { ".", "%2E" },
             { "...", "..." },
             { "a b/é", "a%20b%2F%C3%A9" },
             { "", "" },
         }) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(backend::path_segment(row.text), row.segment);
    }
    auto result = make()->request("GET",
        fmt::format(
            "computerapp/rpaexecution/{}/input/{}", backend::path_segment("../e?x"), backend::path_segment("..")),
        30s, {});
    ASSERT_TRUE(result) << result.error().text;
    auto records = recorded();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["path"], "/api/v1/computerapp/rpaexecution/..%2Fe%3Fx/input/%2E%2E");
}

TEST(ParseJson, BodiesAsJsonOrInternalError)
{
    auto value = backend::parse_json(R"( {"a": [1]} )");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, Json::parse(R"({"a": [1]})"));
    for (std::string body : { "", "{", "[1] 2", "nul" }) {
        SCOPED_TRACE(body);
        auto refused = backend::parse_json(body);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, api::HostErrorKind::InternalError);
        EXPECT_TRUE(refused.error().text.starts_with("invalid JSON: parse error at line 1, column "))
            << refused.error().text;
    }
}

} // namespace
} // namespace larkspire::rpa
