#include "ws/http_fallback.h"

#include <regex>

#include <gtest/gtest.h>

#include "http/clients.h"
#include "http/request_log.h"
#include "transport_fixture.h"

namespace larkspire::ws::test {
namespace {

DueMessage const completion { "00000000-0000-4000-8000-000000000001", "computerApp.rpaExecutionCompleted",
    Json { { "b", 1 }, { "a", 2 } }, "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331" };

class HttpFallback : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        // A poll with nothing to answer comes back at once instead of being held.
        control("POST", "/link/behaviour", nlohmann::json { { "pollHoldMs", 0 } });
    }
    FallbackOptions options() { return fallback_options(app, access_token()); }

    nlohmann::json last_request(std::string_view path)
    {
        auto const requests = control("GET", fmt::format("/requests?path={}", path)).at("requests");
        EXPECT_FALSE(requests.empty());
        return requests.empty() ? nlohmann::json() : requests.back();
    }
};

TEST(FallbackBodies, AreCompactWithTheirMembersInOrder)
{
    EXPECT_EQ(poll_body({}), R"({"ackIds":[]})");
    EXPECT_EQ(poll_body({ "a", "b\"c" }), R"({"ackIds":["a","b\"c"]})");
    EXPECT_EQ(send_body({}, { "a" }), R"({"messages":[],"ackIds":["a"]})");
    EXPECT_EQ(send_body({ completion }, {}),
        R"({"messages":[{"id":"00000000-0000-4000-8000-000000000001","event":"computerApp.rpaExecutionCompleted",)"
        R"("data":{"a":2,"b":1},"traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331"}],"ackIds":[]})");
    EXPECT_EQ(status_failure("poll", 503), "poll returned 503 Service Unavailable");
}

TEST_F(HttpFallback, TheBackendGetsTheBodiesAsWrittenWithTheirHeaders)
{
    auto polled = fallback_request(options(), "poll", poll_body({}));
    ASSERT_TRUE(polled) << polled.error().index();
    auto const poll = last_request("/api/v1/ws/poll");
    EXPECT_EQ(poll.at("body"), R"({"ackIds":[]})");
    EXPECT_EQ(poll.at("headers").at("content-type"), "application/json");
    EXPECT_EQ(poll.at("headers").at("authorization"), "Bearer " + *token);

    auto sent = fallback_request(options(), "send", send_body({}, { "a" }));
    ASSERT_TRUE(sent);
    EXPECT_EQ(last_request("/api/v1/ws/send").at("body"), R"({"messages":[],"ackIds":["a"]})");
    EXPECT_TRUE(control("GET", "/link/received?kind=invalid").at("received").empty());
}

TEST_F(HttpFallback, StatusesOutside2xxAreUnauthorizedOrAFailureText)
{
    struct Case {
        int status;
        std::optional<std::string> failure; // None: Unauthorized.
    };
    for (auto const& [status, failure] : { Case { 401, std::nullopt }, Case { 403, std::nullopt },
             Case { 404, "poll returned 404 Not Found" }, Case { 500, "poll returned 500 Internal Server Error" },
             Case { 503, "poll returned 503 Service Unavailable" } }) {
        SCOPED_TRACE(status);
        restart_log();
        ASSERT_TRUE(backend->script(
            { { "path", "/api/v1/ws/poll" }, { "status", status }, { "json", { { "error", "no" } } } }));
        auto outcome = fallback_request(options(), "poll", poll_body({ "m1" }));
        ASSERT_FALSE(outcome);
        if (failure) {
            ASSERT_TRUE(std::holds_alternative<FallbackFailed>(outcome.error()));
            EXPECT_EQ(std::get<FallbackFailed>(outcome.error()).text, *failure);
        } else {
            EXPECT_TRUE(std::holds_alternative<FallbackUnauthorized>(outcome.error()));
        }
        auto const lines = logged("POST ws/poll returned ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with(fmt::format("POST ws/poll returned {} [traceId=", http::status_text(status))));
    }
}

TEST_F(HttpFallback, A2xxAnswerMustBeAFramesResponse)
{
    struct Case {
        int status;
        std::string body;
        std::optional<std::size_t> frames; // None: a failure.
    };
    for (auto const& [status, body, frames] : { Case { 204, "", std::nullopt }, Case { 200, R"({"frames":[]})", 0 },
             Case { 200, R"( {"frames":[{"t":"heartbeat"},1],"more":true} )", 2 },
             Case { 200, R"({"frames":[],"frames":[]})", std::nullopt },
             Case { 200, R"({"frames":null})", std::nullopt }, Case { 200, R"({"frames":[]} x)", std::nullopt },
             Case { 200, "[]", std::nullopt } }) {
        SCOPED_TRACE(body);
        restart_log();
        ASSERT_TRUE(backend->script({ { "path", "/api/v1/ws/send" }, { "status", status }, { "body", body } }));
        auto outcome = fallback_request(options(), "send", send_body({}, {}));
        if (frames) {
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->size(), *frames);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_TRUE(std::holds_alternative<FallbackFailed>(outcome.error()));
        }
        EXPECT_TRUE(logged("POST ws/send").empty()); // A read failure logs nothing.
    }
}

TEST_F(HttpFallback, SignedOutNothingIsSent)
{
    token.reset();
    auto outcome = fallback_request(options(), "poll", poll_body({}));
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(std::holds_alternative<FallbackFailed>(outcome.error()));
    EXPECT_EQ(std::get<FallbackFailed>(outcome.error()).text, "Not logged in");
    EXPECT_TRUE(control("GET", "/requests?path=/api/v1/ws/*").at("requests").empty());
}

TEST_F(HttpFallback, ASlowAnswerFailsWithTheClientsTimeOut)
{
    ASSERT_TRUE(backend->script(
        { { "path", "/api/v1/ws/poll" }, { "delayMs", 5000 }, { "json", { { "frames", nlohmann::json::array() } } } }));
    auto slow = options();
    slow.poll_timeout = 500ms;
    auto const started = std::chrono::steady_clock::now();
    auto outcome = fallback_request(slow, "poll", poll_body({}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(std::holds_alternative<FallbackFailed>(outcome.error()));
    auto const& text = std::get<FallbackFailed>(outcome.error()).text;
    EXPECT_TRUE(text.starts_with("error sending request: ") && text.find("timed out") != std::string::npos) << text;
    auto const lines = logged("POST ws/poll failed: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("POST ws/poll failed: " + text + " [traceId=")) << lines[0];
}

TEST_F(HttpFallback, EachRequestHasATraceOfItsOwn)
{
    ASSERT_TRUE(fallback_request(options(), "send", send_body({ completion }, {})));
    ASSERT_TRUE(fallback_request(options(), "poll", poll_body({})));
    auto const requests = control("GET", "/requests?path=/api/v1/ws/*").at("requests");
    ASSERT_EQ(requests.size(), 2u);
    std::regex const shape("00-([0-9a-f]{32})-[0-9a-f]{16}-01");
    std::vector<std::string> traces;
    for (auto const& request : requests) {
        std::string const header = request.at("headers").at("traceparent");
        std::smatch match;
        ASSERT_TRUE(std::regex_match(header, match, shape)) << header;
        traces.push_back(match[1]);
    }
    EXPECT_NE(traces[0], traces[1]);
    EXPECT_NE(traces[0], completion.trace_id);
}

TEST_F(HttpFallback, TheTasksReportWithTheirGenerationAndAcknowledgements)
{
    runtime->spawn(http_send(*runtime, options(), *events, 4, { completion }, { "m1" }));
    auto sent = next<event::SendFinished>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->generation, 4u);
    EXPECT_EQ(sent->ack_ids, std::vector<std::string> { "m1" });
    ASSERT_TRUE(sent->outcome);
    ASSERT_EQ(sent->outcome->size(), 1u);
    EXPECT_EQ((*sent->outcome)[0], (Json { { "t", "reply" }, { "id", completion.id }, { "data", nullptr } }));

    runtime->spawn(http_poll(*runtime, options(), *events, 5, { "m2" }));
    auto polled = next<event::PollFinished>();
    ASSERT_TRUE(polled);
    EXPECT_EQ(polled->generation, 5u);
    EXPECT_EQ(polled->ack_ids, std::vector<std::string> { "m2" });
    ASSERT_TRUE(polled->outcome);
    EXPECT_TRUE(polled->outcome->empty());

    auto const started = std::chrono::steady_clock::now();
    runtime->spawn(poll_retry_timer(200ms, *events, 6));
    auto due = next<event::PollDue>();
    ASSERT_TRUE(due);
    EXPECT_EQ(due->generation, 6u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

} // namespace
} // namespace larkspire::ws::test
