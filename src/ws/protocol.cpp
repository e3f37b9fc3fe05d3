#include "ws/protocol.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "logs/log.h"

namespace larkspire::ws {

constexpr auto json_record(json::Tag<ServerMessage>)
{
    return json::record<ServerMessage>("ServerMessage", json::required("id", &ServerMessage::id),
        json::required("event", &ServerMessage::event), json::defaulted("data", &ServerMessage::data),
        json::optional("traceId", &ServerMessage::trace_id), json::optional("spanId", &ServerMessage::span_id));
}

constexpr auto json_record(json::Tag<ServerReply>)
{
    return json::record<ServerReply>(
        "ServerReply", json::required("id", &ServerReply::id), json::defaulted("data", &ServerReply::data));
}

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws::protocol";

struct FramesResponse {
    std::vector<Json> frames;
};

constexpr auto json_record(json::Tag<FramesResponse>)
{
    return json::record<FramesResponse>("FramesResponse", json::required("frames", &FramesResponse::frames));
}

void append_string(std::string& out, std::string_view text)
{
    out += json::dump(Json(text));
}

void append_message_members(std::string& out, MessageFrame const& message)
{
    out += "\"id\":";
    append_string(out, message.id);
    out += ",\"event\":";
    append_string(out, message.event);
    out += ",\"data\":";
    out += json::dump(message.data);
    out += ",\"traceId\":";
    append_string(out, message.trace_id);
    out += ",\"spanId\":";
    append_string(out, message.span_id);
}

// The entries of `all` that name objects inside `value`, in a table of their own: the frame around the value
// goes, and an object made later at the address of one of its objects must not seem to repeat a member.
void collect_duplicates(Json const& value, json::Duplicates const& all, json::Duplicates& within)
{
    if (value.is_object()) {
        for (auto const& [key, member] : value.items()) {
            if (all.contains(value, key))
                within.add(value, key, Json());
            collect_duplicates(member, all, within);
        }
    } else if (value.is_array()) {
        for (auto const& element : value)
            collect_duplicates(element, all, within);
    }
}

bool is_lower_hex_id(std::string_view text, std::size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    }) && text.find_first_not_of('0') != std::string_view::npos;
}

} // namespace

std::string write_frame(ClientFrame const& frame)
{
    std::string out;
    if (auto const* message = std::get_if<MessageFrame>(&frame)) {
        out = "{\"t\":\"msg\",";
        append_message_members(out, *message);
        out += '}';
    } else if (auto const* ack = std::get_if<AckFrame>(&frame)) {
        out = "{\"t\":\"ack\",\"id\":";
        append_string(out, ack->id);
        out += '}';
    } else {
        out = R"({"t":"heartbeat"})";
    }
    return out;
}

std::string write_fallback_message(MessageFrame const& message)
{
    std::string out = "{";
    append_message_members(out, message);
    out += '}';
    return out;
}

Result<ServerFrame> read_server_frame(Json value)
{
    static constexpr std::array<std::string_view, 3> tags { "msg", "reply", "heartbeat" };
    if (!value.is_object())
        return json::invalid_type(value, "internally tagged enum ServerFrame");
    auto const tag = value.find("t");
    if (tag == value.end())
        return json::missing_field("t");
    if (!tag->is_string())
        return json::invalid_type(*tag, "a string");
    auto const& name = tag->get_ref<std::string const&>();
    if (name == "msg")
        return ServerFrame(TRY(json::read<ServerMessage>(std::move(value))));
    if (name == "reply")
        return ServerFrame(TRY(json::read<ServerReply>(std::move(value))));
    if (name == "heartbeat")
        return ServerFrame(ServerHeartbeat {});
    return json::unknown_variant(name, tags);
}

bool is_valid_trace_id(std::string_view text)
{
    return is_lower_hex_id(text, 32);
}

bool is_valid_span_id(std::string_view text)
{
    return is_lower_hex_id(text, 16);
}

http::TraceContext receive_context(ServerFrame const& frame)
{
    auto const* message = std::get_if<ServerMessage>(&frame);
    if (message == nullptr || message->event == "rpaExec" || !message->trace_id
        || !is_valid_trace_id(*message->trace_id))
        return http::TraceContext::create();
    bool const has_parent = message->span_id && is_valid_span_id(*message->span_id);
    auto context
        = http::new_trace(http::TraceContext { *message->trace_id, message->span_id.value_or(""), std::nullopt });
    if (!has_parent)
        context.parent_span_id.reset();
    return context;
}

Result<FrameBatch> parse_websocket_text(std::string_view text)
{
    auto document = TRY(json::parse_document(text));
    std::vector<Json> values;
    values.push_back(std::move(document.value));
    return FrameBatch(std::move(values), std::make_shared<json::Duplicates const>(std::move(document.duplicates)));
}

std::vector<ReceivedFrame> parse_frames(FrameBatch batch)
{
    std::vector<ReceivedFrame> frames;
    frames.reserve(batch.size());
    for (Json& value : batch) {
        auto frame = read_server_frame(std::move(value));
        if (!frame) {
            LOG_WARNING(target, "Skipped an unknown frame: {}", frame.error().message);
            continue;
        }
        if (auto* message = std::get_if<ServerMessage>(&*frame);
            message && batch.duplicates && !batch.duplicates->empty())
            collect_duplicates(message->data, *batch.duplicates, message->data_duplicates);
        auto context = receive_context(*frame);
        frames.push_back(ReceivedFrame { std::move(*frame), std::move(context) });
    }
    return frames;
}

std::vector<std::string> describe_frames(std::vector<ReceivedFrame> const& frames)
{
    std::vector<std::string> texts;
    for (auto const& [frame, context] : frames) {
        auto const* message = std::get_if<ServerMessage>(&frame);
        if (message == nullptr)
            continue;
        std::string suffix;
        if (message->trace_id && message->span_id && is_valid_trace_id(*message->trace_id)
            && is_valid_span_id(*message->span_id) && *message->trace_id != context.trace_id)
            suffix = " sent by " + http::TraceContext { *message->trace_id, *message->span_id, std::nullopt }.text();
        texts.push_back(fmt::format("{} {} {}{}", message->event, message->id, context.text(), suffix));
    }
    return texts;
}

Result<FrameBatch> read_frames_response(std::string_view body)
{
    auto document = TRY(json::parse_document(body));
    // The record reader would also take the positional array form; the backend's reply is an object.
    if (!document.value.is_object())
        return json::invalid_type(document.value, "struct FramesResponse");
    auto duplicates = std::make_shared<json::Duplicates const>(std::move(document.duplicates));
    auto response = TRY(json::read<FramesResponse>(std::move(document.value), json::ReadContext(*duplicates)));
    return FrameBatch(std::move(response.frames), std::move(duplicates));
}

} // namespace larkspire::ws
