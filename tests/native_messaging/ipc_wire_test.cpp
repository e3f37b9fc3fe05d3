#include "native_messaging/ipc_wire.h"

#include <cstring>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "native_messaging/listener.h"
#include "platform/linux/xdg_folders.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::native_messaging {
namespace {

std::string frame_bytes(std::uint32_t length, std::string_view payload)
{
    std::string bytes { char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
        char(length >> 24) };
    return bytes + std::string(payload);
}

// Counts what the reader took, so a test sees that nothing past the length was read.
class CountingReader final : public ByteReader {
public:
    explicit CountingReader(std::string bytes)
        : m_bytes(std::move(bytes))
        , m_reader(m_bytes)
    {
    }
    IoResult<std::size_t> read_some(std::span<std::byte> buffer) override
    {
        auto count = m_reader.read_some(buffer);
        if (count)
            m_taken += *count;
        return count;
    }
    std::size_t taken() const { return m_taken; }

private:
    std::string m_bytes;
    MemoryReader m_reader;
    std::size_t m_taken = 0;
};

class CountingWriter final : public ByteWriter {
public:
    IoResult<> write_all(std::span<std::byte const> bytes) override
    {
        written += bytes.size();
        return {};
    }
    std::size_t written = 0;
};

TEST(IpcFrame, ReadsOneValueAndRefusesWhatTheFormatForbids)
{
    struct Case {
        char const* name;
        std::string bytes;
        std::size_t max;
        std::optional<Json> value; // nullopt with no error: end of stream
        std::optional<IoErrorKind> error;
        std::string message = {};
    };
    Case const cases[] = {
        { "length equal to the maximum",
            frame_bytes(7,
                R"([1,2] )"
                "\n"),
            7, Json::array({ 1, 2 }), {} },
        { "end before the first byte", "", 10, std::nullopt, {} },
        { "end inside the length", std::string("\x05\x00", 2), 10, {}, IoErrorKind::UnexpectedEof },
        { "end inside the payload", frame_bytes(5, "[1"), 10, {}, IoErrorKind::UnexpectedEof },
        { "zero length", frame_bytes(0, ""), 10, {}, IoErrorKind::UnexpectedEof },
        { "text after the value", frame_bytes(5, "[1] x"), 10, {}, IoErrorKind::InvalidData },
        { "one over the handshake maximum", frame_bytes(4097, std::string(4097, ' ')), 4096, {},
            IoErrorKind::InvalidData, "message of 4097 bytes is too large" },
        { "a payload that arrives over many reads", frame_bytes(1'000'002, '"' + std::string(1'000'000, 'x') + '"'),
            ipc::message_frame_limit, Json(std::string(1'000'000, 'x')), {} },
        { "end far inside a large payload", frame_bytes(1'000'000, std::string(700'000, ' ')), ipc::message_frame_limit,
            {}, IoErrorKind::UnexpectedEof },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        CountingReader reader(test_case.bytes);
        auto const frame = ipc::read_frame(reader, test_case.max);
        if (test_case.error) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().kind, *test_case.error);
            if (!test_case.message.empty()) {
                EXPECT_EQ(frame.error().message, test_case.message);
                EXPECT_EQ(reader.taken(), 4u) << "no payload byte is read";
            }
        } else {
            ASSERT_TRUE(frame) << frame.error().message;
            EXPECT_EQ(*frame, test_case.value);
        }
    }
}

// The process's resident memory.
std::size_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t total = 0;
    std::size_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Announces a frame of 200 MiB, sends a few bytes of it and then stays silent (the read fails, as a time-out
// would): it notes what the process holds once the reader has taken every byte it got.
class AnnouncingReader final : public ByteReader {
public:
    IoResult<std::size_t> read_some(std::span<std::byte> buffer) override
    {
        if (m_sent == m_bytes.size()) {
            resident_at_silence = resident_bytes();
            return io_error(IoErrorKind::TimedOut, "silent");
        }
        auto const count = std::min(buffer.size(), m_bytes.size() - m_sent);
        std::memcpy(buffer.data(), m_bytes.data() + m_sent, count);
        m_sent += count;
        return count;
    }
    std::size_t resident_at_silence = 0;

private:
    std::string m_bytes = frame_bytes(ipc::message_frame_limit, "[" + std::string(1000, ' '));
    std::size_t m_sent = 0;
};

TEST(IpcFrame, AFrameAnnouncedButNotSentHoldsNoMemory)
{
    auto const before = resident_bytes();
    AnnouncingReader reader;
    auto const frame = ipc::read_frame(reader, ipc::message_frame_limit);
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, IoErrorKind::TimedOut);
    ASSERT_GT(reader.resident_at_silence, 0u);
    EXPECT_LT(reader.resident_at_silence, before + 16 * 1024 * 1024) << "bytes held beyond those that came";
}

TEST(IpcFrame, WritesUpTo200MiBAndRefusesMoreWithoutWritingAByte)
{
    std::string const text(ipc::message_frame_limit + 1, ' ');
    CountingWriter writer;
    ASSERT_TRUE(ipc::write_text_frame(writer, std::string_view(text).substr(1)));
    EXPECT_EQ(writer.written, ipc::message_frame_limit + 4);

    CountingWriter refused;
    auto const result = ipc::write_text_frame(refused, text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoErrorKind::InvalidInput);
    EXPECT_EQ(result.error().message, "the message of 200 MB is larger than the limit of 200 MB");
    EXPECT_EQ(refused.written, 0u);
}

TEST(IpcMessage, ReadsObjectsAndArraysAndNamesTheFaultyMember)
{
    struct Case {
        char const* json;
        std::optional<std::string> error;
    };
    Case const cases[] = {
        { R"({"type":"x","id":"a","other":1})", {} },
        { R"(["a","x",null,0,null])", {} },
        { R"({"type":"x"})", "missing field `id`" },
        { R"({"type":"x","id":"a","timestamp":null})", "invalid type: null, expected f64" },
        { R"({"type":"x","id":5})", "invalid type: integer `5`, expected a string" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.json);
        auto const message = Message::read(Json::parse(test_case.json));
        if (test_case.error) {
            ASSERT_FALSE(message);
            EXPECT_EQ(message.error().message, *test_case.error);
            continue;
        }
        ASSERT_TRUE(message) << message.error().message;
        EXPECT_EQ(message->id, "a");
        EXPECT_EQ(message->type, "x");
        EXPECT_TRUE(message->data.is_null());
        EXPECT_EQ(message->timestamp, 0);
        EXPECT_FALSE(message->response_to);
    }
}

TEST(IpcMessage, WritesItsMembersInOrderWithAnAbsentAnswerAsNull)
{
    Message message { "a", "query_tabs", Json { { "b", 1 }, { "a", 2 } }, 1.5, std::nullopt };
    EXPECT_EQ(message.write_json(),
        R"({"id":"a","type":"query_tabs","data":{"a":2,"b":1},"timestamp":1.5,"response_to":null})");
    message.response_to = "r";
    message.timestamp = std::numeric_limits<double>::infinity();
    EXPECT_EQ(message.write_json(),
        R"({"id":"a","type":"query_tabs","data":{"a":2,"b":1},"timestamp":null,"response_to":"r"})");
    EXPECT_EQ(message.debug_text().substr(0, 30), R"(Message { id: "a", kind: "quer)");

    auto const fresh = Message::create("x", nullptr);
    EXPECT_EQ(fresh.id.size(), 36u);
    EXPECT_EQ(fresh.id[14], '4');
    EXPECT_GT(fresh.timestamp, 1.7e9);
}

TEST(IpcHex, DecodesEitherCaseAndRefusesOddOrForeignText)
{
    EXPECT_EQ(ipc::hex_decode("0A0b"), std::string("\x0a\x0b"));
    EXPECT_EQ(ipc::hex_decode("abc"), std::nullopt);
    EXPECT_EQ(ipc::hex_decode("zz"), std::nullopt);
    EXPECT_EQ(ipc::hex_decode(""), std::string());
}

TEST(IpcMarker, TextIsCompactPortFirstAndTheReaderIsStrict)
{
    EXPECT_EQ(ipc::marker_text({ 0, "ab" }), R"({"port":0,"key":"ab"})");
    EXPECT_EQ(ipc::parse_marker(R"({"key":"ab","port":8080})"), (ipc::Marker { 8080, "ab" }));
    for (auto const* faulty : { R"({"port":70000,"key":"ab"})", R"({"port":1,"key":"ab"} x)", R"({"port":1})",
             R"({"port":1,"port":2,"key":"ab"})", R"({"port":1,"key":)" }) {
        SCOPED_TRACE(faulty);
        auto const marker = ipc::parse_marker(faulty);
        ASSERT_FALSE(marker);
        EXPECT_NE(marker.error().kind, IoErrorKind::Other);
    }
}

class MarkerFile : public ::testing::Test {
protected:
    test::TempFolder temp;
    platform::linux::XdgFolders folders { "nl.test", { temp.path().string(), std::nullopt, temp.path() } };
    ListenerKey key {};
};

TEST_F(MarkerFile, IsWrittenPrivatelyAndRemovedOnlyWithItsOwnKey)
{
    key[0] = std::byte { 0xab };
    ASSERT_TRUE(ipc::write_marker(folders, 4242, key));
    auto const path = ipc::marker_path(folders);
    EXPECT_EQ(path, temp / "nl.test" / "ipc.json");
    struct stat file {
    }, folder {};
    ASSERT_EQ(::stat(path.c_str(), &file), 0);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_FALSE(std::filesystem::exists(temp / "nl.test" / "ipc.tmp"));
    EXPECT_EQ(test::read_text_file(path), R"({"port":4242,"key":"ab)" + std::string(62, '0') + "\"}");
    auto const marker = ipc::read_marker(path);
    ASSERT_TRUE(marker) << marker.error().message;
    EXPECT_EQ(marker->port, 4242);

    // A newer agent's marker stays at this one's exit.
    ListenerKey other = key;
    other[1] = std::byte { 1 };
    ipc::remove_own_marker(folders, other);
    EXPECT_TRUE(std::filesystem::exists(path));
    ipc::remove_own_marker(folders, key);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(MarkerFile, AStaleTemporaryFileOrLinkIsReplacedNotFollowed)
{
    ASSERT_TRUE(folders.create_app_data_folder());
    auto const victim = temp / "victim";
    {
        std::ofstream(victim) << "keep";
    }
    std::filesystem::create_symlink(victim, temp / "nl.test" / "ipc.tmp");
    ASSERT_TRUE(ipc::write_marker(folders, 1, key));
    EXPECT_EQ(test::read_text_file(victim), "keep");
    EXPECT_TRUE(ipc::read_marker(ipc::marker_path(folders)));
}

TEST_F(MarkerFile, AMarkerOthersCanReadOrALinkIsRefused)
{
    ASSERT_TRUE(ipc::write_marker(folders, 1, key));
    auto const path = ipc::marker_path(folders);
    for (auto mode : { 0640, 0604, 0620 }) {
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        auto const marker = ipc::read_marker(path);
        ASSERT_FALSE(marker) << mode;
        EXPECT_NE(marker.error().message.find("other users may read or change it"), std::string::npos);
    }
    ::chmod(path.c_str(), 0600);
    // Only root may give a file away; others can't make the case.
    if (::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) == 0) {
        auto const foreign = ipc::read_marker(path);
        ASSERT_FALSE(foreign);
        EXPECT_NE(foreign.error().message.find("another user owns it"), std::string::npos);
        ASSERT_EQ(::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
    }
    auto const link = temp / "link.json";
    std::filesystem::create_symlink(path, link);
    EXPECT_FALSE(ipc::read_marker(link));
}

} // namespace
} // namespace larkspire::native_messaging
