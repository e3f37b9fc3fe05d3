#include "native_messaging/extension_message.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/debug_text.h"

namespace larkspire::native_messaging::host {

namespace {

constexpr std::array<std::string_view, 5> response_names { "browser_code_response", "query_tabs_response", "identify",
    "end_session_response", "update_extension_response" };
constexpr std::array<std::string_view, 5> response_debug_names { "BrowserCodeResponse", "QueryTabsResponse", "Identify",
    "EndSessionResponse", "UpdateExtensionResponse" };

std::optional<MessageType> type_of_name(std::string_view name)
{
    if (name == "ping")
        return Ping {};
    if (name == "keepalive")
        return Keepalive {};
    for (std::size_t index = 0; index < response_names.size(); ++index) {
        if (response_names[index] == name)
            return Forwarded { static_cast<ResponseKind>(index) };
    }
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(Json const& object, char const* name)
{
    auto const found = object.find(name);
    if (found == object.end() || !found->is_number_integer() || found->get<std::int64_t>() < 0)
        return std::nullopt;
    return found->get<std::uint64_t>();
}

struct ChunkFields {
    std::string parent;
    std::uint64_t index = 0;
    std::uint64_t total = 0;
    std::string piece;
};

// A chunk: `data` an object with a text `parent_id` and unsigned integers `chunk_index` and `total_chunks`.
std::optional<ChunkFields> chunk_fields(Json const& value)
{
    if (!value.is_object())
        return std::nullopt;
    auto const data = value.find("data");
    if (data == value.end() || !data->is_object())
        return std::nullopt;
    auto const parent = data->find("parent_id");
    auto const index = unsigned_member(*data, "chunk_index");
    auto const total = unsigned_member(*data, "total_chunks");
    if (parent == data->end() || !parent->is_string() || !index || !total)
        return std::nullopt;
    ChunkFields fields { parent->get<std::string>(), *index, *total, {} };
    if (auto const piece = data->find("chunk_data"); piece != data->end() && piece->is_string())
        fields.piece = piece->get<std::string>();
    return fields;
}

struct Shape {
    MessageType type;
    std::optional<std::string> id;
    Json data;
};

} // namespace

} // namespace larkspire::native_messaging::host

template <> struct larkspire::json::Reader<larkspire::native_messaging::host::MessageType> {
    static Result<native_messaging::host::MessageType> read(Json& value, ReadContext const&)
    {
        return native_messaging::host::read_message_type(value);
    }
};

namespace larkspire::native_messaging::host {

namespace {

constexpr auto json_record(json::Tag<Shape>)
{
    return json::record<Shape>("ExtensionMessage", json::required("type", &Shape::type),
        json::optional("id", &Shape::id), json::defaulted("data", &Shape::data));
}

} // namespace

IoResult<std::optional<json::Document>> read_message(ByteReader& reader)
{
    std::array<std::byte, 4> prefix;
    auto const got = read_up_to(reader, prefix);
    if (!got)
        return std::unexpected(got.error());
    if (*got < prefix.size())
        return std::optional<json::Document>();
    std::uint32_t length;
    std::memcpy(&length, prefix.data(), sizeof length);
    if (length > max_extension_message_bytes)
        return io_error(IoErrorKind::InvalidData, fmt::format("message of {} bytes is too large", length));
    std::string text(length, '\0');
    auto const read = read_up_to(reader, std::as_writable_bytes(std::span(text)));
    if (!read)
        return std::unexpected(read.error());
    if (*read < length)
        return io_error(IoErrorKind::UnexpectedEof, std::string(unexpected_eof_text));
    auto document = json::parse_document(text);
    if (!document)
        return io_error(IoErrorKind::InvalidData, document.error().message);
    return std::optional<json::Document>(std::move(*document));
}

std::string_view type_text(ResponseKind kind)
{
    return response_names[static_cast<std::size_t>(kind)];
}

std::string debug_name(MessageType const& type)
{
    if (std::holds_alternative<Ping>(type))
        return "Ping";
    if (std::holds_alternative<Keepalive>(type))
        return "Keepalive";
    if (auto const* forwarded = std::get_if<Forwarded>(&type))
        return fmt::format("Forwarded({})", response_debug_names[static_cast<std::size_t>(forwarded->kind)]);
    return fmt::format("Unknown({})", debug_quoted(std::get<Unknown>(type).text));
}

Result<MessageType> read_message_type(Json const& value)
{
    if (value.is_string()) {
        auto const& text = value.get_ref<std::string const&>();
        if (auto known = type_of_name(text))
            return *known;
        return Unknown { text };
    }
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        if (auto known = type_of_name(value.begin().key()))
            return *known;
    }
    return json::no_matching_variant("MessageType");
}

Result<ExtensionMessage> read_extension_message(json::Document document)
{
    auto shape = TRY(json::read_document<Shape>(std::move(document)));
    return ExtensionMessage { std::move(shape.type), std::move(shape.id), std::move(shape.data) };
}

ChunkTable::Outcome ChunkTable::add(Json value, std::chrono::steady_clock::time_point now)
{
    Outcome outcome;
    auto fields = chunk_fields(value);
    if (!fields) {
        enforce_limits(now, outcome);
        outcome.message = std::move(value);
        return outcome;
    }
    auto& [parent, index, total, piece] = *fields;
    auto [entry, created] = m_sets.try_emplace(parent);
    Set& set = entry->second;
    if (created) {
        set.total = total;
        set.started = now;
        set.sequence = m_next_sequence++;
    }
    if (total != set.total || index >= set.total) {
        outcome.warnings.push_back(total != set.total
                ? fmt::format("Dropped chunk {} of message {}: its total {} differs from the first chunk's {}", index,
                    parent, total, set.total)
                : fmt::format(
                    "Dropped chunk {} of message {}: its index is past the total of {}", index, parent, set.total));
        if (set.pieces.empty())
            m_sets.erase(entry);
        return outcome;
    }
    if (set.pieces.contains(index)) {
        outcome.warnings.push_back(
            fmt::format("Dropped chunk {} of message {}: that index arrived before", index, parent));
        return outcome;
    }
    if (set.pieces.empty())
        set.first = value;
    set.bytes += piece.size();
    m_bytes += piece.size();
    set.pieces.emplace(index, std::move(piece));
    if (set.pieces.size() < set.total) {
        enforce_limits(now, outcome);
        return outcome;
    }

    Set whole = std::move(set);
    m_sets.erase(entry);
    m_bytes -= whole.bytes;
    std::string joined;
    joined.reserve(whole.bytes);
    for (auto const& [position, text] : whole.pieces)
        joined += text;
    auto parsed = json::parse(joined);
    if (!parsed) {
        // Handing on null in place of the data would pass for an answer that carries nothing.
        outcome.warnings.push_back(fmt::format(
            "Dropped the reassembled message {}: its text is not JSON: {}", parent, parsed.error().message));
        return outcome;
    }
    auto const member = [&](char const* name) {
        auto const found = whole.first.find(name);
        return found == whole.first.end() ? Json() : *found;
    };
    outcome.message = Json {
        { "type", member("type") },
        { "data", std::move(*parsed) },
        { "id", parent },
        { "response_to", member("response_to") },
    };
    outcome.joined_chunks = whole.total;
    return outcome;
}

void ChunkTable::enforce_limits(std::chrono::steady_clock::time_point now, Outcome& outcome)
{
    while (!m_sets.empty()) {
        auto oldest = std::ranges::min_element(
            m_sets, [](auto const& a, auto const& b) { return a.second.sequence < b.second.sequence; });
        std::string_view reason;
        if (now - oldest->second.started > m_limits.max_age)
            reason = "it stayed incomplete too long";
        else if (m_sets.size() > m_limits.max_sets)
            reason = "too many messages are incomplete";
        else if (m_bytes > m_limits.max_bytes)
            reason = "the incomplete messages hold too many bytes";
        else
            break;
        outcome.warnings.push_back(fmt::format("Dropped the incomplete message {}: {}", oldest->first, reason));
        m_bytes -= oldest->second.bytes;
        m_sets.erase(oldest);
    }
}

std::vector<std::string_view> cut_pieces(std::string_view text, std::size_t max_bytes)
{
    std::vector<std::string_view> pieces;
    while (text.size() > max_bytes) {
        std::size_t end = max_bytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
            --end;
        if (end == 0)
            end = max_bytes; // No boundary within reach: not UTF-8; cut where the limit is.
        pieces.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    pieces.push_back(text);
    return pieces;
}

} // namespace larkspire::native_messaging::host
