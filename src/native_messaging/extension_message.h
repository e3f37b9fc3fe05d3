// What the extension sends the host on standard input: the framing, the ExtensionMessage record with its
// MessageType, and the chunks that large messages come in, joined again by index.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/io.h"
#include "base/json.h"

namespace larkspire::native_messaging::host {

inline constexpr std::size_t max_extension_message_bytes = 67'108'864;

// One message: a 4-byte native-order length and that much JSON. nullopt at the end of input (it ended before a
// whole length); a length over 64 MiB, an end inside the text or text that is not one JSON value is an error.
IoResult<std::optional<json::Document>> read_message(ByteReader&);

enum class ResponseKind {
    BrowserCodeResponse,
    QueryTabsResponse,
    Identify,
    EndSessionResponse,
    UpdateExtensionResponse
};

struct Ping { };
struct Keepalive { };
struct Forwarded {
    ResponseKind kind;
};
struct Unknown {
    std::string text;
};
using MessageType = std::variant<Ping, Keepalive, Forwarded, Unknown>;

// The type text under which a reply goes to the agent ("query_tabs_response").
std::string_view type_text(ResponseKind);
// Ping, Keepalive, Forwarded(QueryTabsResponse), Unknown("foo").
std::string debug_name(MessageType const&);
// A text, or an object with exactly one member of a known name whose value is null.
Result<MessageType> read_message_type(Json const&);

struct ExtensionMessage {
    MessageType type;
    std::optional<std::string> id;
    Json data;
};

// From an object (other members ignored, a repeated one refused) or an array [type, id, data?].
Result<ExtensionMessage> read_extension_message(json::Document);

// The chunked messages being collected, by their parent id.
class ChunkTable {
public:
    struct Limits {
        std::size_t max_sets = 32;
        std::size_t max_bytes = 512u << 20;
        std::chrono::seconds max_age { 300 };
    };
    struct Outcome {
        std::optional<Json> message;              // A whole message to handle: the value itself or the rebuilt one.
        std::optional<std::size_t> joined_chunks; // Set when `message` was rebuilt from that many chunks.
        std::vector<std::string> warnings;        // Chunks or sets dropped, and why.
    };

    ChunkTable() = default;
    explicit ChunkTable(Limits limits)
        : m_limits(limits)
    {
    }
    // A value that is no chunk comes back as it is. A chunk is kept by its index: a repeated index is ignored, an
    // index past the total or a total that differs from the first chunk's is refused, and the message is rebuilt
    // once every index is there. Sets over the limits (oldest first) are dropped.
    Outcome add(Json value, std::chrono::steady_clock::time_point now);
    std::size_t pending_sets() const { return m_sets.size(); }

private:
    struct Set {
        Json first; // The first chunk that arrived, whose type and response_to the message gets.
        std::uint64_t total = 0;
        std::map<std::uint64_t, std::string> pieces;
        std::size_t bytes = 0;
        std::chrono::steady_clock::time_point started;
        std::uint64_t sequence = 0; // Order of arrival of the sets' first chunks.
    };
    void enforce_limits(std::chrono::steady_clock::time_point now, Outcome&);

    Limits m_limits;
    std::map<std::string, Set, std::less<>> m_sets;
    std::size_t m_bytes = 0;
    std::uint64_t m_next_sequence = 0;
};

// The pieces that a data text is cut into towards the extension: each the longest prefix of the rest of at most
// `max_bytes` that ends on a UTF-8 character boundary.
std::vector<std::string_view> cut_pieces(std::string_view text, std::size_t max_bytes);

} // namespace larkspire::native_messaging::host
