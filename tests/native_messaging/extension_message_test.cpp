#include "native_messaging/extension_message.h"

#include <set>

#include <gtest/gtest.h>

#include "native_messaging/host.h"

namespace larkspire::native_messaging::host {
namespace {

using namespace std::chrono_literals;

std::string framed(std::string_view text, std::optional<std::uint32_t> length = {})
{
    std::uint32_t const size = length.value_or(static_cast<std::uint32_t>(text.size()));
    std::string bytes(reinterpret_cast<char const*>(&size), 4);
    return bytes + std::string(text);
}

TEST(ExtensionInput, ReadsFramesUpTo64MiBAndEndsOnlyBeforeALength)
{
    auto const both = framed("{}") + framed(" [1] ");
    MemoryReader two(both);
    EXPECT_EQ((*read_message(two))->value, Json::object());
    EXPECT_EQ((*read_message(two))->value, Json::array({ 1 }));
    EXPECT_EQ(*read_message(two), std::nullopt);

    std::string const cut("\x01\x00", 2);
    MemoryReader partial_length(cut);
    EXPECT_EQ(*read_message(partial_length), std::nullopt);

    struct Case {
        std::string bytes;
        std::string error;
    };
    Case const cases[] = {
        { framed("", 67'108'865), "message of 67108865 bytes is too large" },
        { framed("[1", 5), std::string(unexpected_eof_text) },
        { framed(""), "" },
        { framed("[1] x"), "" },
        { framed(std::string(128, '[') + std::string(128, ']')), "" },
    };
    for (auto const& test_case : cases) {
        MemoryReader reader(test_case.bytes);
        auto const result = read_message(reader);
        ASSERT_FALSE(result) << test_case.bytes.substr(4, 20);
        if (!test_case.error.empty()) {
            EXPECT_EQ(result.error().message, test_case.error);
        }
    }
    auto const deep = framed(std::string(127, '[') + std::string(127, ']'));
    MemoryReader deep_reader(deep);
    EXPECT_TRUE(read_message(deep_reader));
}

TEST(ExtensionInput, MessageTypesAndRecordForms)
{
    struct Case {
        char const* json;
        std::string outcome; // debug name of the type, or the error
    };
    Case const cases[] = {
        { R"({"type":"ping"})", "Ping" },
        { R"({"type":{"ping":null}})", "Ping" },
        { R"({"type":{"ping":1}})", "data did not match any variant of untagged enum MessageType" },
        { R"({"type":5})", "data did not match any variant of untagged enum MessageType" },
        { R"({"type":"keepalive"})", "Keepalive" },
        { R"({"type":"foo"})", "Unknown(\"foo\")" },
        { R"({"type":"browser_code_response"})", "Forwarded(BrowserCodeResponse)" },
        { R"({"type":{"query_tabs_response":null}})", "Forwarded(QueryTabsResponse)" },
        { R"({"type":"identify"})", "Forwarded(Identify)" },
        { R"({"type":"end_session_response"})", "Forwarded(EndSessionResponse)" },
        { R"({"type":"update_extension_response"})", "Forwarded(UpdateExtensionResponse)" },
        { R"(["ping",null])", "Ping" },
        { R"(["ping","i",{}])", "Ping" },
        { R"({"id":"x"})", "missing field `type`" },
        { R"({"type":"ping","id":5})", "invalid type: integer `5`, expected a string" },
        { R"({"type":"ping","type":"ping"})", "duplicate field `type`" },
        { R"("ping")", "invalid type: string \"ping\", expected struct ExtensionMessage" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.json);
        auto message = read_extension_message(*json::parse_document(test_case.json));
        EXPECT_EQ(message ? debug_name(message->type) : message.error().message, test_case.outcome);
    }
}

Json chunk(std::string_view parent, Json index, Json total, std::string piece, std::string type = "t")
{
    return Json {
        { "type", type }, { "response_to", "r-" + type },
        { "data",
            { { "parent_id", parent }, { "chunk_index", index }, { "total_chunks", total }, { "chunk_data", piece } } }
    };
}

TEST(ChunkTable, KeepsChunksByIndexAndRebuildsOnlyAWholeValidSet)
{
    auto const now = std::chrono::steady_clock::now();
    struct Case {
        char const* name;
        std::vector<Json> chunks;
        std::optional<Json> rebuilt; // after the last chunk
        std::size_t warnings;
    };
    Case const cases[] = {
        { "any arrival order", { chunk("p", 2, 3, "3]", "first"), chunk("p", 0, 3, "[1,"), chunk("p", 1, 3, "2,") },
            Json { { "type", "first" }, { "data", { 1, 2, 3 } }, { "id", "p" }, { "response_to", "r-first" } }, 0 },
        { "a repeated index does not complete the set", { chunk("p", 0, 2, "[1,"), chunk("p", 0, 2, "[9,") },
            std::nullopt, 1 },
        { "an index past the total is refused", { chunk("p", 0, 2, "[1,"), chunk("p", 2, 2, "2]") }, std::nullopt, 1 },
        { "a changed total is refused", { chunk("p", 0, 2, "[1,"), chunk("p", 1, 3, "2]") }, std::nullopt, 1 },
        { "a total of zero is refused", { chunk("p", 0, 0, "1") }, std::nullopt, 1 },
        { "joined text that is not JSON is dropped", { chunk("p", 0, 2, "[1,"), chunk("p", 1, 2, "x") }, std::nullopt,
            1 },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        ChunkTable table;
        ChunkTable::Outcome outcome;
        std::size_t warnings = 0;
        for (auto const& value : test_case.chunks) {
            outcome = table.add(value, now);
            warnings += outcome.warnings.size();
        }
        EXPECT_EQ(outcome.message, test_case.rebuilt);
        EXPECT_EQ(warnings, test_case.warnings);
    }

    ChunkTable table;
    for (auto const& not_chunk :
        { chunk("p", -1, 2, ""), chunk("p", 0, "2", ""), chunk("p", 0.5, 2, ""), Json { { "type", "ping" } }, Json(5) })
        EXPECT_EQ(table.add(not_chunk, now).message, not_chunk);
    EXPECT_EQ(table.pending_sets(), 0u);
}

TEST(ChunkTable, DropsTheOldestIncompleteSetsOverItsLimits)
{
    auto const start = std::chrono::steady_clock::now();
    ChunkTable table({ .max_sets = 2, .max_bytes = 10, .max_age = 60s });
    EXPECT_TRUE(table.add(chunk("a", 0, 2, "123"), start).warnings.empty());
    EXPECT_TRUE(table.add(chunk("b", 0, 2, "123"), start).warnings.empty());
    auto const third = table.add(chunk("c", 0, 2, "1"), start);
    ASSERT_EQ(third.warnings.size(), 1u);
    EXPECT_EQ(third.warnings[0], "Dropped the incomplete message a: too many messages are incomplete");
    auto const big = table.add(chunk("c", 1, 3, "x"), start); // refused: its total changed
    EXPECT_EQ(big.warnings.size(), 1u);
    auto const bytes = table.add(chunk("d", 0, 2, "1234567890"), start);
    EXPECT_EQ(bytes.warnings.at(0), "Dropped the incomplete message b: too many messages are incomplete");
    EXPECT_EQ(bytes.warnings.at(1), "Dropped the incomplete message c: the incomplete messages hold too many bytes");
    auto const late = table.add(Json { { "type", "ping" } }, start + 61s);
    EXPECT_EQ(late.warnings.at(0), "Dropped the incomplete message d: it stayed incomplete too long");
    EXPECT_EQ(table.pending_sets(), 0u);
}

TEST(ChunksToTheExtension, PiecesEndOnCharacterBoundaries)
{
    std::string const ascii(1'000'000, 'a');
    auto const halves = cut_pieces(ascii, chunk_bytes);
    ASSERT_EQ(halves.size(), 2u);
    EXPECT_EQ(halves[0].size(), 500'000u);
    EXPECT_EQ(halves[1].size(), 500'000u);

    std::string text(499'999, 'a');
    text += "\xe2\x82\xac"; // the euro sign across the mark
    text += "bc";
    auto const pieces = cut_pieces(text, chunk_bytes);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].size(), 499'999u);
    EXPECT_EQ(std::string(pieces[0]) + std::string(pieces[1]), text);
}

TEST(ChunksToTheExtension, AMessageOver700000BytesGoesInChunksThatRebuildIt)
{
    auto message = Message::create("browser_code", "");
    message.response_to = "req";
    message.timestamp = 1;
    auto const overhead = json::dump(Json { { "data", "" }, { "id", message.id }, { "response_to", "req" },
                                         { "timestamp", 1.0 }, { "type", "browser_code" } })
                              .size();
    for (std::size_t size : { std::size_t(700'000), std::size_t(700'001), std::size_t(1'200'000) }) {
        SCOPED_TRACE(size);
        message.data = std::string(size - overhead, 'x');
        ExtensionQueue queue;
        ASSERT_TRUE(forward_to_extension(message, queue));
        queue.push(nullptr);
        std::vector<Json> sent;
        for (auto value = queue.pop(); value && !value->is_null(); value = queue.pop())
            sent.push_back(*value);
        if (size == 700'000) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(json::dump(sent[0]).size(), 700'000u);
            EXPECT_EQ(json::dump(sent[0]).substr(0, 9), R"({"data":")");
            continue;
        }
        ASSERT_EQ(sent.size(), size < 1'000'000 ? 2u : 3u);
        ChunkTable table;
        std::optional<Json> rebuilt;
        std::set<std::string> ids;
        for (auto const& value : sent) {
            EXPECT_EQ(value["data"]["parent_id"], message.id);
            EXPECT_EQ(value["response_to"], "req");
            EXPECT_LE(json::dump(value).size(), 1'048'576u);
            ids.insert(value["id"].get<std::string>());
            rebuilt = table.add(value, std::chrono::steady_clock::now()).message;
        }
        EXPECT_EQ(ids.size(), sent.size());
        ASSERT_TRUE(rebuilt);
        EXPECT_EQ((*rebuilt)["data"], message.data);
    }
}

} // namespace
} // namespace larkspire::native_messaging::host
