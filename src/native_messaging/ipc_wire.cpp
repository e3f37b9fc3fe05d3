#include "native_messaging/ipc_wire.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/encoding.h"
#include "base/random.h"
#include "platform/private_file.h"

namespace larkspire::native_messaging {

namespace ipc {

constexpr auto json_record(json::Tag<Marker>)
{
    return json::record<ipc::Marker>(
        "Marker", json::required("port", &ipc::Marker::port), json::required("key", &ipc::Marker::key));
}
} // namespace ipc

constexpr auto json_record(json::Tag<Message>)
{
    return json::record<Message>("Message", json::required("id", &Message::id), json::required("type", &Message::type),
        json::defaulted("data", &Message::data), json::defaulted("timestamp", &Message::timestamp),
        json::optional("response_to", &Message::response_to));
}

namespace {

constexpr std::size_t first_payload_chunk = 64 * 1024;

// The parse's own text says whether the value was cut short.
IoError parse_error(Error const& error)
{
    bool const cut = error.message.find("unexpected end of input") != std::string::npos;
    return { cut ? IoErrorKind::UnexpectedEof : IoErrorKind::InvalidData, error.message };
}

std::string timestamp_text(double timestamp)
{
    return std::isfinite(timestamp) ? json::dump(Json(timestamp)) : "null";
}

} // namespace

std::string bridge::hex_encode(std::span<std::byte const> bytes)
{
    return larkspire::hex_encode(bytes);
}

std::filesystem::path ipc::marker_path(platform::Folders const& folders)
{
    return folders.app_data_folder() / "ipc.json";
}

std::string ipc::marker_text(Marker const& marker)
{
    return fmt::format(R"({{"port":{},"key":{}}})", marker.port, json::dump(Json(marker.key)));
}

IoResult<ipc::Marker> ipc::parse_marker(std::string_view text)
{
    auto document = json::parse_document(text);
    if (!document)
        return std::unexpected(parse_error(document.error()));
    auto marker = json::read_document<Marker>(std::move(*document));
    if (!marker)
        return io_error(IoErrorKind::InvalidData, marker.error().message);
    return std::move(*marker);
}

IoResult<ipc::Marker> ipc::read_marker(std::filesystem::path const& path)
{
    auto text = platform::read_private_file(path, 4096);
    if (!text)
        return io_error(IoErrorKind::Other, text.error().message);
    return parse_marker(*text);
}

std::optional<std::string> ipc::hex_decode(std::string_view text)
{
    auto bytes = larkspire::hex_decode(text);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

IoResult<std::optional<Json>> ipc::read_frame(ByteReader& reader, std::size_t max_bytes)
{
    std::array<std::byte, 4> prefix;
    auto const got = read_up_to(reader, prefix);
    if (!got)
        return std::unexpected(got.error());
    if (*got == 0)
        return std::optional<Json>();
    if (*got < prefix.size())
        return io_error(IoErrorKind::UnexpectedEof, std::string(unexpected_eof_text));
    std::uint32_t const length = std::to_integer<std::uint32_t>(prefix[0])
        | std::to_integer<std::uint32_t>(prefix[1]) << 8 | std::to_integer<std::uint32_t>(prefix[2]) << 16
        | std::to_integer<std::uint32_t>(prefix[3]) << 24;
    if (length > max_bytes)
        return io_error(IoErrorKind::InvalidData, fmt::format("message of {} bytes is too large", length));
    // The buffer grows with what arrived, never to the announced length at once: a peer that announces 200 MiB
    // and sends nothing must not make the agent hold them.
    std::string payload;
    while (payload.size() < length) {
        auto const filled = payload.size();
        payload.resize(std::min<std::size_t>(length, std::max(2 * filled, first_payload_chunk)));
        auto const read = read_up_to(reader, std::as_writable_bytes(std::span(payload).subspan(filled)));
        if (!read)
            return std::unexpected(read.error());
        if (filled + *read < payload.size())
            return io_error(IoErrorKind::UnexpectedEof, std::string(unexpected_eof_text));
    }
    auto value = json::parse(payload);
    if (!value)
        return std::unexpected(parse_error(value.error()));
    return std::optional<Json>(std::move(*value));
}

IoResult<> ipc::write_text_frame(ByteWriter& writer, std::string_view text)
{
    if (text.size() > message_frame_limit)
        return io_error(IoErrorKind::InvalidInput,
            fmt::format("the message of {} MB is larger than the limit of {} MB", text.size() / 1'048'576,
                message_frame_limit / 1'048'576));
    auto const length = static_cast<std::uint32_t>(text.size());
    std::array<std::byte, 4> const prefix { std::byte(length & 0xff), std::byte((length >> 8) & 0xff),
        std::byte((length >> 16) & 0xff), std::byte(length >> 24) };
    if (auto written = writer.write_all(prefix); !written)
        return written;
    return writer.write_all(std::as_bytes(std::span(text)));
}

IoResult<> ipc::write_frame(ByteWriter& writer, Json const& value)
{
    return write_text_frame(writer, json::dump(value));
}

IoResult<> ipc::write_message_frame(ByteWriter& writer, Message const& message)
{
    return write_text_frame(writer, message.write_json());
}

double unix_seconds_now()
{
    auto const since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return 0;
    return std::chrono::duration<double>(since).count();
}

Message Message::create(std::string type, Json data)
{
    return Message { uuid_v4(), std::move(type), std::move(data), unix_seconds_now(), std::nullopt };
}

Result<Message> Message::read(Json value)
{
    return json::read<Message>(std::move(value));
}

std::string Message::write_json() const
{
    std::string text = R"({"id":)";
    text += json::dump(Json(id));
    text += R"(,"type":)";
    text += json::dump(Json(type));
    text += R"(,"data":)";
    text += json::dump(data);
    text += R"(,"timestamp":)";
    text += timestamp_text(timestamp);
    text += R"(,"response_to":)";
    text += response_to ? json::dump(Json(*response_to)) : "null";
    text += '}';
    return text;
}

std::string Message::debug_text() const
{
    return fmt::format("Message {{ id: {}, kind: {}, data: {}, timestamp: {}, response_to: {} }}", debug_quoted(id),
        debug_quoted(type), json::dump(data), json::shortest_double(timestamp),
        response_to ? fmt::format("Some({})", debug_quoted(*response_to)) : "None");
}

} // namespace larkspire::native_messaging
