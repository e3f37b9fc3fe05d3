// The JSON frames between the agent and the backend: the agent's frames written byte for byte (tag `t` first,
// members in a fixed order, compact, object members inside `data` in ascending byte order of their names), the
// backend's frames read leniently one value at a time with the trace context the agent handles each under, the
// strict reply of the HTTP fallback, and the debug description of received messages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "http/trace.h"

namespace larkspire::ws {

// ---- Sent by the agent ---------------------------------------------------------------------------------

// {"t":"msg","id":…,"event":…,"data":…,"traceId":…,"spanId":…}; borrows from the caller.
struct MessageFrame {
    std::string_view id;
    std::string_view event;
    Json const& data;
    std::string_view trace_id;
    std::string_view span_id;
};
// {"t":"ack","id":…}: `id` exactly as the backend sent it.
struct AckFrame {
    std::string_view id;
};
// {"t":"heartbeat"}
struct HeartbeatFrame { };

using ClientFrame = std::variant<MessageFrame, AckFrame, HeartbeatFrame>;

std::string write_frame(ClientFrame const&);

// The members of a message frame without its tag, {"id":…,"event":…,"data":…,"traceId":…,"spanId":…}: one
// element of the HTTP fallback's send body.
std::string write_fallback_message(MessageFrame const&);

// ---- Sent by the backend -------------------------------------------------------------------------------

struct ServerMessage {
    std::string id;
    std::string event;
    Json data;                           // Null when absent.
    std::optional<std::string> trace_id; // Absent when null.
    std::optional<std::string> span_id;
    json::Duplicates data_duplicates {}; // The members that the text repeated inside `data`.
};
struct ServerReply {
    std::string id;
    Json data; // Null when absent.
};
struct ServerHeartbeat { };

using ServerFrame = std::variant<ServerMessage, ServerReply, ServerHeartbeat>;

// A frame with the context the agent handles it under: a child of the sender's trace for a message with a valid
// trace id, a fresh root otherwise (replies, heartbeats, and "rpaExec", whose execution starts a trace of its own).
struct ReceivedFrame {
    ServerFrame frame;
    http::TraceContext context;
};

// One value as a frame. Tag and member names are case-sensitive, members may come in any order, unknown members
// are ignored. The error text says what is wrong ("missing field `id`", "unknown variant `Msg`, expected one of
// `msg`, `reply`, `heartbeat`").
Result<ServerFrame> read_server_frame(Json value);

// The values of a batch of frames (one WebSocket text's value, or the `frames` of a fallback reply), with the
// members that their text repeated (none known for values parsed without that record). Moved, never copied: the
// record names the values' objects by their storage, which a copy does not share.
struct FrameBatch : std::vector<Json> {
    FrameBatch(std::vector<Json> values = {}, std::shared_ptr<json::Duplicates const> repeated = {})
        : std::vector<Json>(std::move(values))
        , duplicates(std::move(repeated))
    {
    }
    FrameBatch(FrameBatch&&) = default;
    FrameBatch& operator=(FrameBatch&&) = default;

    std::shared_ptr<json::Duplicates const> duplicates;
};

// One WebSocket text as a batch of its one value, with the members it repeated.
Result<FrameBatch> parse_websocket_text(std::string_view text);

// The frames of a batch, in batch order; each message knows the members repeated inside its data. A value that
// isn't a frame is skipped with the warning "Skipped an unknown frame: {}" (ws::protocol); the others are still
// read.
std::vector<ReceivedFrame> parse_frames(FrameBatch batch);

// The receive context of a frame (see ReceivedFrame).
http::TraceContext receive_context(ServerFrame const&);

// "{event} {id} {context}{suffix}" for each message of the list, in order; replies and heartbeats give none.
// The suffix " sent by [traceId=… spanId=…]" shows the sender's trace when both its ids are valid and it isn't
// the context's own trace, that is on "rpaExec" messages with valid ids.
std::vector<std::string> describe_frames(std::vector<ReceivedFrame> const&);

// 32 (trace) or 16 (span) lower-case hex digits, not all "0".
bool is_valid_trace_id(std::string_view);
bool is_valid_span_id(std::string_view);

// The `frames` of a fallback reply body: exactly one JSON object, white space around it allowed, whose member
// `frames` is an array, given once; other members are ignored. The error is the parser's or the reader's text
// ("missing field `frames`", "duplicate field `frames`", "invalid type: null, expected a sequence").
Result<FrameBatch> read_frames_response(std::string_view body);

} // namespace larkspire::ws
