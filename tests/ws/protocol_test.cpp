#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "ws/protocol.h"

namespace larkspire::ws::test {
namespace {

using logs::test::LogTest;

std::string const trace_id = "0af7651916cd43dd8448eb211c80319c";
std::string const span_id = "b7ad6b7169203331";

Json parse(std::string_view text)
{
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

std::vector<ReceivedFrame> frames_of(std::vector<std::string_view> texts)
{
    std::vector<Json> batch;
    for (auto text : texts)
        batch.push_back(parse(text));
    return parse_frames(std::move(batch));
}

TEST(WriteFrame, IsByteExactWithTheTagFirstAndDataMembersSorted)
{
    Json const data = parse(R"({"b":1,"a":{"z":[{"y":2,"x":1}],"c":"q\"\\\n\u0001é"},"n":1.5})");
    MessageFrame const message { "id-1", "computerApp.rpaExecutionCompleted", data, trace_id, span_id };
    EXPECT_EQ(write_frame(HeartbeatFrame {}), R"({"t":"heartbeat"})");
    EXPECT_EQ(write_frame(AckFrame { "server \"id\"" }), R"({"t":"ack","id":"server \"id\""})");
    EXPECT_EQ(write_frame(message),
        R"({"t":"msg","id":"id-1","event":"computerApp.rpaExecutionCompleted",)"
        R"("data":{"a":{"c":"q\"\\\n\u0001é","z":[{"x":1,"y":2}]},"b":1,"n":1.5},)"
        R"("traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331"})");
    EXPECT_EQ(write_fallback_message(message),
        R"({"id":"id-1","event":"computerApp.rpaExecutionCompleted",)"
        R"("data":{"a":{"c":"q\"\\\n\u0001é","z":[{"x":1,"y":2}]},"b":1,"n":1.5},)"
        R"("traceId":"0af7651916cd43dd8448eb211c80319c","spanId":"b7ad6b7169203331"})");

    Json const odd = Json::array({ std::numeric_limits<double>::quiet_NaN(), 1.0, nullptr });
    EXPECT_EQ(write_frame(MessageFrame { "i", "e", odd, trace_id, span_id }),
        R"({"t":"msg","id":"i","event":"e","data":[null,1.0,null],"traceId":")" + trace_id + R"(","spanId":")" + span_id
            + R"("})");
}

TEST(ReadServerFrame, ReadsTheThreeTagsLeniently)
{
    auto message = read_server_frame(
        parse(R"({"extra":1,"spanId":null,"data":{"k":2},"event":"rpaIdle","id":"m1","t":"msg","traceId":"abc"})"));
    ASSERT_TRUE(message) << message.error().message;
    auto const& read = std::get<ServerMessage>(*message);
    EXPECT_EQ(read.id, "m1");
    EXPECT_EQ(read.event, "rpaIdle");
    EXPECT_EQ(read.data, parse(R"({"k":2})"));
    EXPECT_EQ(read.trace_id, "abc");
    EXPECT_EQ(read.span_id, std::nullopt);

    auto bare = read_server_frame(parse(R"({"t":"msg","id":"m2","event":"e"})"));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(std::get<ServerMessage>(*bare).data.is_null());

    auto reply = read_server_frame(parse(R"({"id":"r1","t":"reply"})"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<ServerReply>(*reply).id, "r1");
    EXPECT_TRUE(std::get<ServerReply>(*reply).data.is_null());

    auto heartbeat = read_server_frame(parse(R"({"t":"heartbeat","id":5,"event":null})"));
    ASSERT_TRUE(heartbeat);
    EXPECT_TRUE(std::holds_alternative<ServerHeartbeat>(*heartbeat));

    auto repeated = read_server_frame(parse(R"({"t":"reply","id":"first","id":"last"})"));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(std::get<ServerReply>(*repeated).id, "last");
}

class ParseFrames : public LogTest { };

TEST_F(ParseFrames, SkipsEachUnknownFrameWithOneWarningAndReadsTheRest)
{
    auto const frames = frames_of({
        R"({"t":"msg","id":"m1","event":"e"})",
        R"({"t":"Msg","id":"x","event":"e"})",
        R"({"t":"ack","id":"x"})",
        R"({"id":"x","event":"e"})",
        R"({"t":1,"id":"x"})",
        R"({"t":"msg","id":5,"event":"e"})",
        R"({"t":"msg","id":"x"})",
        R"({"t":"msg","id":"x","event":"e","traceId":7})",
        R"({"t":"reply"})",
        R"(["msg","x","e"])",
        R"({"t":"reply","id":"r1"})",
    });
    ASSERT_EQ(frames.size(), 2U);
    EXPECT_EQ(std::get<ServerMessage>(frames[0].frame).id, "m1");
    EXPECT_EQ(std::get<ServerReply>(frames[1].frame).id, "r1");
    std::string const prefix = "Skipped an unknown frame: ";
    EXPECT_EQ(messages(),
        (std::vector<std::string> {
            prefix + "unknown variant `Msg`, expected one of `msg`, `reply`, `heartbeat`",
            prefix + "unknown variant `ack`, expected one of `msg`, `reply`, `heartbeat`",
            prefix + "missing field `t`",
            prefix + "invalid type: integer `1`, expected a string",
            prefix + "invalid type: integer `5`, expected a string",
            prefix + "missing field `event`",
            prefix + "invalid type: integer `7`, expected a string",
            prefix + "missing field `id`",
            prefix + "invalid type: sequence, expected internally tagged enum ServerFrame",
        }));
    EXPECT_EQ(lines().at(0).at("loggerName"), "ws::protocol");
    EXPECT_EQ(lines().at(0).at("level"), "WARNING");
}

TEST(ReceiveContext, ContinuesOnlyAValidSenderTraceAndNeverForAnExecution)
{
    struct Case {
        std::string frame;
        bool inherits;   // The sender's trace id.
        bool has_parent; // The sender's span as the parent.
    };
    std::string const ids = R"(,"traceId":")" + trace_id + R"(","spanId":")" + span_id + R"("})";
    std::string const zero_span = R"(,"traceId":")" + trace_id + R"(","spanId":"0000000000000000"})";
    for (auto const& [frame, inherits, has_parent] : {
             Case { R"({"t":"msg","id":"m","event":"e"})", false, false },
             Case { R"({"t":"msg","id":"m","event":"e","traceId":null,"spanId":")" + span_id + "\"}", false, false },
             Case { R"({"t":"msg","id":"m","event":"e","traceId":"0AF7651916CD43DD8448EB211C80319C"})", false, false },
             Case { R"({"t":"msg","id":"m","event":"e","traceId":")" + std::string(32, '0') + "\"}", false, false },
             Case { R"({"t":"msg","id":"m","event":"e","traceId":")" + trace_id + "0\"}", false, false },
             Case { R"({"t":"msg","id":"m","event":"e")" + zero_span, true, false },
             Case { R"({"t":"msg","id":"m","event":"e","traceId":")" + trace_id + "\"}", true, false },
             Case { R"({"t":"msg","id":"m","event":"e")" + ids, true, true },
             Case { R"({"t":"msg","id":"m","event":"rpaExec")" + ids, false, false },
             Case { R"({"t":"reply","id":"m")" + ids, false, false },
         }) {
        SCOPED_TRACE(frame);
        auto const received = frames_of({ frame });
        ASSERT_EQ(received.size(), 1U);
        auto const& context = received[0].context;
        EXPECT_TRUE(is_valid_trace_id(context.trace_id));
        EXPECT_TRUE(is_valid_span_id(context.span_id));
        EXPECT_NE(context.span_id, span_id);
        EXPECT_EQ(context.trace_id == trace_id, inherits);
        EXPECT_EQ(context.parent_span_id, has_parent ? std::optional(span_id) : std::nullopt);
    }
}

TEST(DescribeFrames, NamesEachMessageWithItsContextAndTheSenderOfAnExecution)
{
    std::string const ids = R"(,"traceId":")" + trace_id + R"(","spanId":")" + span_id + R"("})";
    auto const frames = frames_of({
        R"({"t":"msg","id":"m1","event":"update")" + ids,
        R"({"t":"reply","id":"r1"})",
        R"({"t":"heartbeat"})",
        R"({"t":"msg","id":"m2","event":"rpaExec")" + ids,
        R"({"t":"msg","id":"m3","event":"rpaExec"})",
    });
    auto const texts = describe_frames(frames);
    ASSERT_EQ(texts.size(), 3U);
    EXPECT_EQ(texts[0], "update m1 " + frames[0].context.text());
    EXPECT_EQ(texts[1],
        "rpaExec m2 " + frames[3].context.text() + " sent by [traceId=" + trace_id + " spanId=" + span_id + "]");
    EXPECT_EQ(texts[2], "rpaExec m3 " + frames[4].context.text());
}

TEST(ReadFramesResponse, TakesExactlyOneFramesArrayAndNothingElse)
{
    struct Case {
        std::string body;
        std::optional<std::size_t> frames; // None: the reply fails.
        std::string error = {};
    };
    for (auto const& [body, frames, error] : {
             Case { R"({"frames":[]})", 0 },
             Case { " \t\r\n{\"frames\":[{\"t\":\"heartbeat\"},5],\"more\":{\"frames\":1}}\n ", 2 },
             Case { R"({"frames":[{"t":"reply","id":"a","id":"b"}]})", 1 },
             Case { R"({"other":[]})", std::nullopt, "missing field `frames`" },
             Case { R"({"frames":null})", std::nullopt, "invalid type: null, expected a sequence" },
             Case { R"({"frames":{}})", std::nullopt, "invalid type: map, expected a sequence" },
             Case { R"({"frames":[],"frames":[]})", std::nullopt, "duplicate field `frames`" },
             Case { R"([[]])", std::nullopt, "invalid type: sequence, expected struct FramesResponse" },
             Case { R"({"frames":[]} x)", std::nullopt },
             Case { R"({"frames":[]}{})", std::nullopt },
             Case { "", std::nullopt },
         }) {
        SCOPED_TRACE(body);
        auto read = read_frames_response(body);
        ASSERT_EQ(read.has_value(), frames.has_value()) << (read ? "" : read.error().message);
        if (frames) {
            EXPECT_EQ(read->size(), *frames);
        } else if (!error.empty()) {
            EXPECT_EQ(read.error().message, error);
        }
    }
}

} // namespace
} // namespace larkspire::ws::test
