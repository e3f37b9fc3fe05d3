// What travels between the agent and its native-messaging hosts on the loopback: the marker file that tells a
// host the agent's port and key, the length-prefixed frame of one JSON value, and the Message record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/json.h"
#include "base/result.h"
#include "platform/folders.h"

namespace larkspire::native_messaging {

using ListenerKey = std::array<std::byte, 32>;

namespace bridge {

// Two lower-case digits per byte.
std::string hex_encode(std::span<std::byte const>);

} // namespace bridge

namespace ipc {

// Frames of the handshake and after it.
inline constexpr std::size_t handshake_frame_limit = 4096;
inline constexpr std::size_t message_frame_limit = 209'715'200;

struct Marker {
    std::uint16_t port = 0;
    std::string key; // 64 lower-case hex digits
    friend bool operator==(Marker const&, Marker const&) = default;
};

// The application data folder's ipc.json.
std::filesystem::path marker_path(platform::Folders const&);
// Compact, `port` first: {"port":N,"key":"…"}.
std::string marker_text(Marker const&);
// Members in any order, unknown ones ignored; a missing or repeated member, a port above 65535 or text after
// the object is an error of the invalid-data kind (unexpected-end when the text ends early).
IoResult<Marker> parse_marker(std::string_view text);
// Reads the marker at `path`; refuses a file that another user owns or that others may read or change.
IoResult<Marker> read_marker(std::filesystem::path const& path);

// Any digit case; nothing for an odd length or a pair that is not two hex digits; "" gives no bytes.
std::optional<std::string> hex_decode(std::string_view text);

// One JSON value, or nullopt at the end of the stream (it ended before the first byte of a length). A length over
// `max_bytes` is refused before any payload byte is read.
IoResult<std::optional<Json>> read_frame(ByteReader&, std::size_t max_bytes);
// The value as compact JSON behind its little-endian length. Over 200 MiB of text nothing is written and the
// error is of the invalid-input kind.
IoResult<> write_frame(ByteWriter&, Json const&);
IoResult<> write_text_frame(ByteWriter&, std::string_view compact_json);

} // namespace ipc

struct Message {
    std::string id;
    std::string type;
    Json data;
    double timestamp = 0;
    std::optional<std::string> response_to;

    // A fresh version-4 UUID, the current time, no response_to.
    static Message create(std::string type, Json data);
    // An object with text `id` and `type` (members `data`, `timestamp`, `response_to` optional), or an array of
    // the same in that order. The error text names the member ("missing field `id`").
    static Result<Message> read(Json value);
    // Compact, members id, type, data, timestamp, response_to (null when absent); a timestamp that is not
    // finite is null.
    std::string write_json() const;
    // The debug rendering of log lines, which shows the type as `kind`.
    std::string debug_text() const;
};

// Seconds since 1970 with fraction; 0 before 1970.
double unix_seconds_now();

namespace ipc {

IoResult<> write_message_frame(ByteWriter&, Message const&);

} // namespace ipc

} // namespace larkspire::native_messaging
