// The log upload against the local test backend: what a run takes from the file and the memory, what the
// backend's answers do with it, the size cut and the batches.
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "base/random.h"
#include "http/backend_test_fixture.h"
#include "http/request_log.h"
#include "log_upload/upload.h"
#include "log_upload/upload_file.h"
#include "logs/log.h"
#include "logs/log_file.h"
#include "logs/memory_log.h"

namespace larkspire::log_upload {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ids = std::vector<std::string>;
using Batches = std::vector<Ids>;

logs::LogEntry entry(std::string message, std::optional<std::string> execution = std::nullopt)
{
    return {
        .id = uuid_v4(),
        .rpa_execution_id = std::move(execution),
        .timestamp = "2026-01-01T13:00:00.000000+00:00",
        .level = "INFO",
        .logger_name = "test",
        .process_id = 7,
        .file_name = "test.cpp",
        .line = 1,
        .message = std::move(message),
    };
}

// An entry whose line in the file, without its line feed, is `length` bytes long.
logs::LogEntry entry_of_length(std::size_t length)
{
    auto made = entry("");
    made.message.assign(length - logs::to_json(made).size(), 'x');
    return made;
}

class LogUpload : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        app.manage<auth::AuthState>();
        auto const issued = backend->control("POST", "/tokens", json::object());
        ASSERT_TRUE(issued) << issued.error().message;
        app.state<auth::AuthState>().set_token(
            { .access_token = (*issued)["accessToken"], .refresh_token = "r", .expires = 4'000'000'000 });
    }

    std::filesystem::path uploading_file() const { return m_folder / uploading_file_name; }

    void write_file(std::filesystem::path const& file, std::vector<logs::LogEntry> const& entries)
    {
        std::ofstream out(file, std::ios::binary | std::ios::app);
        for (auto const& made : entries)
            out << logs::to_json_line(made);
    }
    void keep_in_memory(std::vector<logs::LogEntry> const& entries)
    {
        logs::LockedLogState state;
        for (auto const& made : entries)
            logs::keep_in_memory(state, made);
    }

    // The ids of each batch the backend took, in order.
    std::vector<std::vector<std::string>> batches() const
    {
        std::vector<std::vector<std::string>> ids;
        auto const logs = backend->control("GET", "/logs");
        EXPECT_TRUE(logs) << logs.error().message;
        for (auto const& batch : (*logs)["batches"]) {
            ids.emplace_back();
            for (auto const& message : batch["messages"])
                ids.back().push_back(message["id"]);
        }
        return ids;
    }
    static std::vector<std::string> ids_of(std::vector<logs::LogEntry> const& entries)
    {
        std::vector<std::string> ids;
        for (auto const& made : entries)
            ids.push_back(made.id);
        return ids;
    }
    // The ids of the entries in a file, in order.
    static std::vector<std::string> ids_in(std::filesystem::path const& file)
    {
        std::vector<std::string> ids;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (auto read = read_log_entry(line))
                ids.push_back(read->id);
        }
        return ids;
    }
    bool more_waiting() const
    {
        logs::LockedLogState state;
        return state->more_waiting;
    }
    bool upload_wanted() const
    {
        logs::LockedLogState state;
        return state->upload_wanted;
    }
};

TEST(LogEntryLine, IsReadBackOnlyWhenItHasEveryFieldOnceWithItsType)
{
    std::string const base
        = R"("id":"a","timestamp":"t","level":"INFO","loggerName":"l","fileName":"f","line":3,"message":"m")";
    struct Case {
        std::string line;
        bool valid;
    };
    std::vector<Case> const cases {
        { "{" + base + "}", true },
        { "{" + base + R"(,"rpaExecutionId":null,"processId":null})", true },
        { "{" + base + R"(,"rpaExecutionId":"e","processId":4294967295})", true },
        { "{" + base + R"(,"other":[1,2]})", true },
        { "{" + base + R"(,"processId":4294967296})", false },
        { "{" + base + R"(,"processId":-1})", false },
        { "{" + base + R"(,"message":"again"})", false },
        { R"({"id":"a","timestamp":"t","level":"INFO","loggerName":"l","fileName":"f","line":3.5,"message":"m"})",
            false },
        { R"({"id":"a","timestamp":"t","level":"INFO","loggerName":"l","fileName":"f","line":3})", false },
        { "[1]", false },
        { "not json", false },
    };
    for (auto const& [line, valid] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(read_log_entry(line).has_value(), valid);
    }
}

TEST(UploadDue, WaitsSixtySecondsSinceTheLastUploadUnlessAskedAtOnceOrMoreWaits)
{
    auto const last = std::chrono::steady_clock::time_point(1000s);
    struct Case {
        bool wanted, at_once, more;
        std::chrono::seconds since;
        bool due;
    };
    Case const cases[] = {
        { false, true, true, 600s, false }, { true, false, false, 59s, false }, { true, false, false, 60s, true },
        { true, true, false, 0s, true }, { true, false, true, 0s, true },
        { true, false, false, -5s, false }, // The clock reads earlier than the last upload.
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(
            fmt::format("wanted {} at once {} more {} after {}", row.wanted, row.at_once, row.more, row.since.count()));
        logs::LogState state;
        state.upload_wanted = row.wanted;
        state.upload_at_once = row.at_once;
        state.more_waiting = row.more;
        state.last_upload_time = last;
        EXPECT_EQ(upload_due(state, last + row.since), row.due);
    }
}

TEST_F(LogUpload, SendsTheFileThenTheMemoryAndForgetsWhatTheBackendTook)
{
    std::vector const file { entry("first"), entry("second") };
    std::vector const memory { entry("kept", "execution-1") };
    write_file(log_file(), file);
    keep_in_memory(memory);
    EXPECT_TRUE(upload(app, std::nullopt));
    EXPECT_EQ(batches(), (Batches { { file[0].id, file[1].id, memory[0].id } }));
    EXPECT_FALSE(std::filesystem::exists(uploading_file()));
    logs::LockedLogState state;
    EXPECT_TRUE(state->memory_log.empty());
    EXPECT_EQ(state->memory_bytes, 0u);
}

TEST_F(LogUpload, TheAnswerDecidesWhetherTheEntriesGoOrStay)
{
    struct Case {
        int status;
        bool removed;
        std::optional<std::string> notice;
    };
    std::vector<Case> const cases {
        { 204, true, std::nullopt },
        { 400, true, "The backend rejected 1 log entries: 400 Bad Request" },
        { 404, true, "The backend rejected 1 log entries: 404 Not Found" },
        { 401, false, std::nullopt },
        { 408, false, "Failed to upload logs to computerApp.logs: 408 Request Timeout" },
        { 425, false, "Failed to upload logs to computerApp.logs: " + http::status_text(425) },
        { 429, false, "Failed to upload logs to computerApp.logs: 429 Too Many Requests" },
        { 302, false, "Failed to upload logs to computerApp.logs: 302 Found" },
        { 500, false, "Failed to upload logs to computerApp.logs: 500 Internal Server Error" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.status);
        std::filesystem::remove(uploading_file());
        auto const made = entry(fmt::format("for {}", row.status));
        write_file(uploading_file(), { made });
        ASSERT_TRUE(
            backend->script({ { "path", "/api/v1/computerapp/logs" }, { "status", row.status }, { "body", "" } }));
        EXPECT_TRUE(upload(app, std::nullopt));
        EXPECT_EQ(ids_in(uploading_file()), row.removed ? Ids {} : Ids { made.id });
        auto const logged = messages();
        EXPECT_EQ(std::ranges::count(logged, row.notice.value_or("")), row.notice ? 1 : 0);
    }
    // The 401 started a refresh, which needs the sign-in's services.
    EXPECT_EQ(std::ranges::count(messages(), "Can't start a token refresh: the sign-in isn't set up"), 1);
}

TEST_F(LogUpload, ARetryAfterHoldsTheNextRunsBack)
{
    struct Forget {
        ~Forget() { testing::forget_retry_after(); }
    } const forget;
    write_file(log_file(), { entry("held") });
    ASSERT_TRUE(backend->script({ { "path", "/api/v1/computerapp/logs" }, { "status", 429 },
        { "headers", { { "retry-after", "3600" } } }, { "body", "" } }));
    EXPECT_TRUE(upload(app, std::nullopt));
    EXPECT_FALSE(upload(app, std::nullopt));
    auto const sent = backend->requests("method=POST&path=/api/v1/computerapp/logs");
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->size(), 1u);
}

TEST_F(LogUpload, NothingIsSentOrLostWhileNobodyIsSignedIn)
{
    app.state<auth::AuthState>().take_token();
    auto const made = entry("waits");
    write_file(log_file(), { made });
    request_upload();
    EXPECT_FALSE(upload(app, std::nullopt));
    upload_now(app, 2s);
    EXPECT_TRUE(upload_wanted());
    EXPECT_EQ(ids_in(log_file()), Ids { made.id });
    EXPECT_TRUE(batches().empty());
}

TEST_F(LogUpload, AFileAboveEightMebibytesIsCutToItsOldestLinesFirst)
{
    // 8 lines of 1 MiB minus the line feed: exactly 8,388,608 bytes.
    std::vector<logs::LogEntry> lines;
    for (int i = 0; i < 8; ++i)
        lines.push_back(entry_of_length(1'048'575));
    write_file(uploading_file(), lines);
    ASSERT_EQ(std::filesystem::file_size(uploading_file()), size_limit);
    EXPECT_TRUE(upload(app, std::nullopt)) << "exactly the limit is not cut";
    EXPECT_EQ(batches().size(), 1u);

    std::filesystem::remove(uploading_file());
    std::vector const small { entry_of_length(400'000), entry_of_length(648'574), entry_of_length(1000) };
    write_file(uploading_file(), small);
    write_file(uploading_file(), { entry_of_length(size_limit + 1 - 1'048'576 - 1'001 - 1) });
    ASSERT_EQ(std::filesystem::file_size(uploading_file()), size_limit + 1);
    EXPECT_FALSE(upload(app, std::nullopt));
    // 400,001 + 648,575 bytes fill 1,048,576 exactly; the third line does not fit.
    EXPECT_EQ(ids_in(uploading_file()), (Ids { small[0].id, small[1].id }));
    EXPECT_EQ(std::ranges::count(messages(), "Removed logs due to size limit"), 1);
    EXPECT_EQ(batches().size(), 1u);
}

TEST_F(LogUpload, ABacklogGoesOutInBatchesOfAboutHalfAMegabyte)
{
    // Exactly 1,024,000 bytes with the line feeds: one request.
    std::vector const whole { entry_of_length(511'999), entry_of_length(511'999) };
    write_file(uploading_file(), whole);
    EXPECT_TRUE(upload(app, std::nullopt));
    EXPECT_EQ(batches(), Batches { ids_of(whole) });
    EXPECT_FALSE(more_waiting());

    auto const earlier = batches().size();
    std::vector const large { entry_of_length(600'000), entry_of_length(300'000), entry_of_length(300'000),
        entry_of_length(300'000), entry_of_length(300'000) };
    write_file(uploading_file(), large);
    std::vector const memory { entry("in memory", "execution-1") };
    keep_in_memory(memory);
    upload_now(app, 30s);
    // The first line alone is larger than a batch and goes all the same; the next batch is topped up from memory;
    // the rest fits into one request.
    auto const all = batches();
    EXPECT_EQ(Batches(all.begin() + static_cast<std::ptrdiff_t>(earlier), all.end()),
        (Batches { { large[0].id }, { large[1].id, memory[0].id }, { large[2].id, large[3].id, large[4].id } }));
    EXPECT_FALSE(std::filesystem::exists(uploading_file()));
}

TEST_F(LogUpload, EntriesWrittenDuringARunStayInTheLogFile)
{
    auto const before = entry("before");
    write_file(log_file(), { before });
    // A scripted answer after a while, so that the entry below is written while the request is on its way.
    ASSERT_TRUE(
        backend->script({ { "path", "/api/v1/computerapp/logs" }, { "delayMs", 300 }, { "json", json::object() } }));
    std::jthread run([&] { EXPECT_TRUE(upload(app, std::nullopt)); });
    ASSERT_TRUE(backend->wait_for_requests("method=POST&path=/api/v1/computerapp/logs", 1, 10s));
    LOG_INFO("larkspire_app_lib::app", "during the run");
    run.join();
    auto const sent = backend->requests("method=POST&path=/api/v1/computerapp/logs");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->size(), 1u);
    auto const body = json::parse((*sent)[0]["body"].get<std::string>());
    ASSERT_EQ(body["messages"].size(), 1u);
    EXPECT_EQ(body["messages"][0]["id"], before.id);
    EXPECT_FALSE(std::filesystem::exists(uploading_file()));
    EXPECT_EQ(messages(), std::vector<std::string> { "during the run" });
}

TEST_F(LogUpload, ALineTornByTheLastRunCostsTheNextStartsFirstEntryNothing)
{
    // The last run ended in the middle of a write: its last line is cut short, without its line feed.
    auto const whole = entry("whole");
    auto const torn = logs::to_json(entry("torn"));
    std::ofstream(log_file(), std::ios::binary) << logs::to_json(whole) << '\n' << torn.substr(0, torn.size() / 2);
    // The next start: the log file is opened anew, and its first entry follows.
    init_log_dir(logs::test::FixedFolders(m_folder));
    LOG_INFO("larkspire_app_lib::app", "first of the next start");
    std::vector<std::string> lines;
    for (auto const& line : raw_lines()) {
        auto const read = json::parse(line, nullptr, false);
        lines.push_back(read.is_object() ? read["message"].get<std::string>() : "(not an entry)");
    }
    EXPECT_EQ(lines, (std::vector<std::string> { "whole", "(not an entry)", "first of the next start" }))
        << "the torn line on a line of its own";

    EXPECT_TRUE(upload(app, std::nullopt));
    auto const logs = backend->control("GET", "/logs");
    ASSERT_TRUE(logs) << logs.error().message;
    std::vector<std::string> uploaded;
    for (auto const& batch : (*logs)["batches"])
        for (auto const& message : batch["messages"])
            uploaded.push_back(message["message"]);
    EXPECT_EQ(uploaded, (std::vector<std::string> { "whole", "first of the next start" })) << logs->dump();
}

} // namespace
} // namespace larkspire::log_upload
