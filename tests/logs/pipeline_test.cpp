#include <fstream>
#include <regex>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "log_fixture.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/log_state.h"
#include "logs/pipeline.h"

namespace larkspire::logs::test {
namespace {

using namespace std::chrono_literals;

std::string const suffix_of_10241 = "... [message truncated, original size: 10241 bytes]";

TEST_F(LogTest, FilterKeepsWhatTheLevelsAndTargetsAllowWithTheLoggerNameOfTheFile)
{
    struct Case {
        Level level;
        std::string_view target;
        char const* logger_name; // nullptr: dropped.
    };
    Case const cases[] = {
        { Level::Debug, "larkspire_app_lib::rpa::script", "rpa::script" },
        { Level::Debug, "larkspire_app_lib", "larkspire_app_lib" },
        { Level::Info, "larkspire_app_lib", "larkspire_app_lib" },
        { Level::Debug, "rpa", "rpa" },
        { Level::Debug, "script", "script" },
        { Level::Info, "hyper::client", nullptr },
        { Level::Warning, "hyper::client", "hyper::client" },
        { Level::Error, "hyper::client", "hyper::client" },
        { Level::Info, "rpa::image", nullptr }, // Only "rpa" itself passes the filter.
        { Level::Info, "larkspire_app_libx", "larkspire_app_libx" },
        { Level::Debug, "larkspire_app_libx", nullptr }, // Not below the debug-level module tree.
        { Level::Trace, "larkspire_app_lib::settings", nullptr },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(fmt::format("{} {}", level_text(row.level), row.target));
        auto const before = raw_lines().size();
        LARKSPIRE_LOG(row.level, row.target, "record of {}", row.target);
        auto const all = lines();
        if (row.logger_name == nullptr) {
            EXPECT_EQ(all.size(), before);
            continue;
        }
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back()["loggerName"], row.logger_name);
        EXPECT_EQ(all.back()["level"], level_text(row.level));
        EXPECT_EQ(all.back()["message"], fmt::format("record of {}", row.target));
    }
}

TEST_F(LogTest, HostModeNamesEveryRecordAfterTheHostAndKeepsDebugOfAnyTarget)
{
    set_host_mode(true);
    LOG_DEBUG("hyper::client", "from a library");
    LOG_TRACE("larkspire_app_lib::settings", "too fine");
    {
        LockedLogState state;
        log_upload::append_entries(state, log_upload::module_entry(std::nullopt, "INFO", "own notice"));
    }
    auto const all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["loggerName"], "nativeMessaging-host");
    EXPECT_EQ(all[0]["level"], "DEBUG");
    EXPECT_EQ(all[1]["loggerName"], "nativeMessaging-log_upload");
}

TEST(Redact, ReplacesEveryOccurrenceOfEachSecretInListOrder)
{
    struct Case {
        std::string text;
        LogSecrets secrets;
        std::string expected;
    };
    Case const cases[] = {
        { "pw=abc, again abc", { "abc" }, "pw=***, again ***" },
        { "abcdef", { "abcd", "cdef" }, "***ef" }, // The first replacement took what the second would have found.
        { "abcdef", { "cdef", "abcd" }, "ab***" },
        { "aaaaa", { "aaaa" }, "***a" },
        { "abc", { "", "b" }, "a***c" },
        { "ABC", { "abc" }, "ABC" },
        { "x", { "xyz" }, "x" },
        { "", { "a" }, "" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(redact(row.text, row.secrets), row.expected);
    }
}

TEST_F(LogTest, LoggedMessagesAreMaskedWithTheSecretsOfTheMoment)
{
    LOG_INFO("larkspire_app_lib::rpa::api", "token s3cr3t before");
    update_secrets([](LogSecrets const& old) {
        auto secrets = old;
        secrets.push_back("s3cr3t");
        return secrets;
    });
    LOG_INFO("larkspire_app_lib::rpa::api", "token s3cr3t after, \"s3cr3t\"");
    EXPECT_EQ(messages(), (std::vector<std::string> { "token s3cr3t before", "token *** after, \"***\"" }));
    EXPECT_EQ(*current_secrets(), LogSecrets { "s3cr3t" });
}

TEST(CutMessage, KeepsTheLimitAndCutsLongerTextsOnACharacterBoundary)
{
    EXPECT_EQ(cut_message(std::string(10240, 'a')), std::string(10240, 'a'));

    auto const cut = cut_message(std::string(10241, 'a'));
    EXPECT_EQ(cut, std::string(10240 - suffix_of_10241.size(), 'a') + suffix_of_10241);
    EXPECT_EQ(cut.size(), 10240u);

    // A three-byte character that begins one byte before the cut is dropped whole.
    std::size_t const keep = 10240 - suffix_of_10241.size();
    std::string text = std::string(keep - 1, 'a') + "\xE2\x82\xAC";
    text += std::string(10241 - text.size(), 'b');
    EXPECT_EQ(cut_message(text), std::string(keep - 1, 'a') + suffix_of_10241);
}

TEST_F(LogTest, LongMessagesAreStoredCutAndMaskingComesFirst)
{
    update_secrets([](LogSecrets const&) { return LogSecrets { "secret" }; });
    // 10241 bytes once "secret" became "***".
    std::string const text = "secret" + std::string(10238, 'x');
    LOG_INFO("larkspire_app_lib::http", "{}", text);
    auto const stored = messages().at(0);
    EXPECT_EQ(stored.size(), 10240u);
    EXPECT_TRUE(stored.starts_with("***xxx"));
    EXPECT_TRUE(stored.ends_with(suffix_of_10241));
}

TEST(LogEntryJson, WritesTheMembersInTheirOrderWithNullsAndStandardEscaping)
{
    LogEntry entry {
        .id = "6f1c2b9e-8d4a-4c3e-9f2a-1b2c3d4e5f60",
        .rpa_execution_id = std::nullopt,
        .timestamp = "2026-01-01T12:00:00.000000+00:00",
        .level = "INFO",
        .logger_name = "settings",
        .process_id = std::nullopt,
        .file_name = "src/settings.cpp",
        .line = 42,
        .message = "quote \" backslash \\ slash / tab \t nl \n bell \x07 del \x7f caf\xC3\xA9 cut \xF0\x9F\x98",
    };
    std::string const message_json = R"("quote \" backslash \\ slash / tab \t nl \n bell \u0007 del )"
                                     "\x7f"
                                     " caf\xC3\xA9 cut \xEF\xBF\xBD\"";
    EXPECT_EQ(to_json_line(entry),
        R"({"id":"6f1c2b9e-8d4a-4c3e-9f2a-1b2c3d4e5f60","rpaExecutionId":null,)"
        R"("timestamp":"2026-01-01T12:00:00.000000+00:00","level":"INFO","loggerName":"settings","processId":null,)"
        R"("fileName":"src/settings.cpp","line":42,"message":)"
            + message_json + "}\n");

    entry.rpa_execution_id = "exec-1";
    entry.process_id = 4321;
    EXPECT_EQ(to_upload_json(entry),
        R"({"fileName":"src/settings.cpp","id":"6f1c2b9e-8d4a-4c3e-9f2a-1b2c3d4e5f60","level":"INFO","line":42,)"
        R"("loggerName":"settings","message":)"
            + message_json
            + R"(,"processId":4321,"rpaExecutionId":"exec-1","timestamp":"2026-01-01T12:00:00.000000+00:00"})");
}

TEST_F(LogTest, AStoredLineCarriesIdTimeProcessAndSource)
{
    m_clock.advance(123456us);
    LOG_WARNING("larkspire_app_lib::settings", "Failed to save setting {}: {}", "autostart", "disk full");
    unsigned const line = __LINE__ - 1;
    auto const all = lines();
    ASSERT_EQ(all.size(), 1u);
    auto const& entry = all[0];
    std::vector<std::string> keys;
    for (auto const& [key, value] : entry.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
        (std::vector<std::string> {
            "id", "rpaExecutionId", "timestamp", "level", "loggerName", "processId", "fileName", "line", "message" }));
    EXPECT_TRUE(std::regex_match(entry["id"].get<std::string>(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_TRUE(entry["rpaExecutionId"].is_null());
    EXPECT_EQ(entry["timestamp"], "2026-01-01T12:00:00.123456+00:00");
    EXPECT_EQ(entry["level"], "WARNING");
    EXPECT_EQ(entry["loggerName"], "settings");
    EXPECT_EQ(entry["processId"], ::getpid());
    EXPECT_EQ(entry["fileName"], "tests/logs/pipeline_test.cpp");
    EXPECT_EQ(entry["line"], line);
    EXPECT_EQ(entry["message"], "Failed to save setting autostart: disk full");
}

TEST(FormatTimestamp, UsesLocalTimeWithANumericOffset)
{
    struct Case {
        char const* tz;
        char const* expected;
    };
    // 2026-01-01T12:00:00.000007Z
    auto const time = std::chrono::system_clock::time_point(std::chrono::seconds(1767268800)) + 7us;
    for (auto const& row :
        { Case { "UTC", "2026-01-01T12:00:00.000007+00:00" }, Case { "CET-1", "2026-01-01T13:00:00.000007+01:00" },
            Case { "<-0330>3:30", "2026-01-01T08:30:00.000007-03:30" } }) {
        SCOPED_TRACE(row.tz);
        set_time_zone(row.tz);
        EXPECT_EQ(format_timestamp(time), row.expected);
    }
    set_time_zone("UTC");
}

TEST_F(LogTest, InvalidUtf8AndHugeMessagesStillGiveOneValidLine)
{
    LOG_INFO("larkspire_app_lib::rpa::api", "bytes {}", std::string_view("\xFF\xC3(\xED\xA0\x80"));
    std::string huge(100 * 1024 * 1024, 'x');
    huge[5000] = '\xC3'; // Lone lead byte, far before the cut.
    LOG_INFO("larkspire_app_lib::rpa::api", "{}", huge);
    huge.clear();
    huge.shrink_to_fit();

    auto const all = messages(); // Parsing checks the UTF-8 too.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], "bytes \xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_LE(all[1].size(), 10240u);
    EXPECT_EQ(all[1].substr(5000, 3), "\xEF\xBF\xBD");
    EXPECT_TRUE(all[1].ends_with("... [message truncated, original size: 104857602 bytes]"));
}

// A text of `size` bytes of varied letters with `insert` written over it at `at`.
std::string text_of(std::size_t size, std::size_t at = 0, std::string_view insert = {})
{
    std::string text;
    text.reserve(size);
    for (std::size_t index = 0; index < size; ++index)
        text += static_cast<char>('a' + index % 26);
    if (!insert.empty())
        text.replace(at, insert.size(), insert);
    return text;
}

// The quoted form of a long text is cut from its beginning alone, yet gives the line the whole one gives.
TEST_F(LogTest, AQuotedTextGivesTheLineOfItsWholeQuotedForm)
{
    std::string_view const intro = "Clipboard get: ";
    std::size_t const mib = 1024 * 1024;
    // Where the cut of the message falls in the text, counting the intro and the opening quote.
    std::size_t const cut
        = 10240 - std::string_view("... [message truncated, original size: 1048592 bytes]").size() - intro.size() - 1;
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        { "1 MiB of letters", text_of(mib) },
        { "escapes across the cut", text_of(mib, cut - 3, "\"\\\n\x01\x1b\x7f\t\r") },
        { "an escape that ends at the cut", text_of(mib, cut - 6, std::string("\0\0\0\0\0\0\0\0", 8)) },
        { "a character across the cut", text_of(mib, cut - 2, "\xE2\x82\xAC\xF0\x9F\x98\x80") },
        { "a character across the quoted beginning", text_of(mib, long_message_head_bytes - 1, "\xF0\x9F\x98\x80") },
        { "escapes only", std::string(mib, '\x02') },
        { "just longer than the quoted beginning", text_of(long_message_head_bytes + 1) },
        { "as long as the quoted beginning", text_of(long_message_head_bytes) },
        { "one byte over the log's limit", text_of(10241 - intro.size() - 2) },
        { "at the log's limit", text_of(10240 - intro.size() - 2) },
        { "short", "abc" },
        { "empty", "" },
        { "not UTF-8", text_of(mib, 20000, "\xC3(") },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        LOG_INFO("rpa", "{}{}", intro, debug_quoted(row.text));
        LOG_INFO_QUOTED("rpa", intro, row.text);
        auto const all = raw_lines();
        ASSERT_GE(all.size(), 2u);
        auto const before = nlohmann::json::parse(all[all.size() - 2]);
        auto const after = nlohmann::json::parse(all.back());
        EXPECT_EQ(after["message"], before["message"]);
        EXPECT_LE(after["message"].get<std::string>().size(), 10240u);
    }
    EXPECT_TRUE(messages().front().ends_with("... [message truncated, original size: 1048593 bytes]"));
}

TEST_F(LogTest, AQuotedTextIsMaskedAsAWholeWhenThereAreSecrets)
{
    std::string_view const intro = "Clipboard set: ";
    update_secrets([](LogSecrets const&) { return LogSecrets { std::string(300, 'S'), "tail-secret" }; });
    std::size_t const cut = 10240 - 60 - intro.size();
    struct Case {
        char const* name;
        std::string text;
    };
    Case const cases[] = {
        // Its first bytes fall before the cut: they are masked, not shown.
        { "a secret across the cut", text_of(1024 * 1024, cut - 100, std::string(300, 'S')) },
        // Masking it shortens the message that the suffix counts.
        { "a secret far behind the cut", text_of(1024 * 1024, 500000, "tail-secret") },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        LOG_INFO("rpa", "{}{}", intro, debug_quoted(row.text));
        LOG_INFO_QUOTED("rpa", intro, row.text);
        auto const all = messages();
        ASSERT_GE(all.size(), 2u);
        EXPECT_EQ(all.back(), all[all.size() - 2]);
        EXPECT_EQ(all.back().find("SSS"), std::string::npos);
    }
    EXPECT_NE(messages().at(0).find("***"), std::string::npos);
    EXPECT_TRUE(messages().at(2).ends_with("... [message truncated, original size: 1048585 bytes]"));
}

TEST_F(LogTest, ALongMessageIsMadeWholeOnlyForMasking)
{
    int made = 0;
    std::string const whole = text_of(100000);
    auto const make = [&] {
        ++made;
        return whole;
    };
    write_long(Level::Info, "rpa", {}, whole.substr(0, long_message_head_bytes), whole.size(), make);
    EXPECT_EQ(made, 0);
    update_secrets([](LogSecrets const&) { return LogSecrets { "abc" }; });
    write_long(Level::Info, "rpa", {}, whole.substr(0, long_message_head_bytes), whole.size(), make);
    EXPECT_EQ(made, 1);

    auto const all = messages();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], cut_message(whole));
    EXPECT_EQ(all[1], cut_message(redact(whole, { "abc" })));
}

TEST_F(LogTest, UploadIsWantedAfter100EntriesOnAWarningOrAfter300Seconds)
{
    auto wanted = [] { return LockedLogState()->upload_wanted; };
    auto clear = [] {
        LockedLogState state;
        state->upload_wanted = false;
        state->entries_since_upload = 0;
        state->last_upload_time = log_clock().steady_now();
    };
    for (int i = 1; i < 100; ++i)
        LOG_INFO("larkspire_app_lib::app", "entry {}", i);
    EXPECT_FALSE(wanted());
    LOG_INFO("larkspire_app_lib::app", "entry 100");
    EXPECT_TRUE(wanted());

    clear();
    LOG_WARNING("larkspire_app_lib::app", "one warning");
    EXPECT_TRUE(wanted());

    clear();
    m_clock.advance(299s);
    LOG_DEBUG("larkspire_app_lib::app", "quiet");
    EXPECT_FALSE(wanted());
    m_clock.advance(1s);
    LOG_DEBUG("larkspire_app_lib::app", "quiet");
    EXPECT_TRUE(wanted());
}

class EarlyEntriesTest : public LogTest {
protected:
    EarlyEntriesTest()
        : LogTest(/* with_log_folder */ false)
    {
    }
};

TEST_F(EarlyEntriesTest, AreWrittenInTheirOrderWithTheirOwnTimesOnceTheFolderIsKnown)
{
    for (int i = 0; i < 3; ++i) {
        std::thread([i] { LOG_INFO("larkspire_app_lib::app", "early {}", i); }).join();
        m_clock.advance(1s);
    }
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    log_upload::init_log_dir(FixedFolders(m_folder));
    LOG_INFO("larkspire_app_lib::app", "later");

    EXPECT_EQ(std::filesystem::status(m_folder).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    EXPECT_EQ(std::filesystem::status(log_file()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto const all = lines();
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i]["message"], fmt::format("early {}", i));
        EXPECT_EQ(all[i]["timestamp"], fmt::format("2026-01-01T12:00:0{}.000000+00:00", i));
    }
    EXPECT_EQ(all[3]["message"], "later");
}

TEST_F(EarlyEntriesTest, AFolderThatCantBeMadeIsReportedAndEachEntryIsLostOnStandardError)
{
    // A file where the folder's parent should be.
    auto const blocker = m_folder.parent_path() / "file";
    std::ofstream(blocker) << "x";
    auto const folder = blocker / "nl.larkspire.computerapp";

    ::testing::internal::CaptureStderr();
    log_upload::init_log_dir(FixedFolders(folder));
    LOG_INFO("larkspire_app_lib::app", "lost");
    auto const errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors,
        fmt::format("Failed to create {0}: Not a directory\nFailed to write to {0}/logs.jsonl: Not a directory\n",
            folder.string()));
}

} // namespace
} // namespace larkspire::logs::test
