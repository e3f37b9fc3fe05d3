#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_fixture.h"
#include "logs/log.h"
#include "logs/memory_log.h"

namespace larkspire::logs::test {
namespace {

using namespace std::chrono_literals;

LogEntry entry_at(int index, std::size_t message_bytes = 10)
{
    return { .id = fmt::format("id-{}", index),
        .rpa_execution_id = "exec-1",
        .timestamp = fmt::format("t{:05}", index),
        .level = "INFO",
        .logger_name = "rpa",
        .process_id = 1,
        .file_name = "src/rpa/script.cpp",
        .line = 1,
        .message = std::string(message_bytes, 'm') };
}

TEST_F(LogTest, AnExecutionKeepsEveryThreadsEntriesInMemoryBetweenItsNotices)
{
    start_execution_log("exec-1");
    std::thread([] { LOG_INFO("larkspire_app_lib::proxy", "from another thread"); }).join();
    LOG_DEBUG("script", "from the script");

    auto const started = lines();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(
        started[0]["message"], "Execution exec-1 started, its log entries are kept in memory until they are uploaded");
    EXPECT_EQ(started[0]["rpaExecutionId"], "exec-1");
    EXPECT_EQ(started[0]["loggerName"], "log_upload");
    EXPECT_EQ(started[0]["fileName"], "src/log_upload.cpp");
    EXPECT_EQ(started[0]["line"], 0);
    {
        LockedLogState state;
        ASSERT_EQ(state->memory_log.size(), 2u);
        EXPECT_EQ(state->memory_log[0].entry.message, "from another thread");
        EXPECT_EQ(state->memory_log[0].entry.rpa_execution_id, "exec-1");
        EXPECT_EQ(
            state->memory_bytes, memory_size(state->memory_log[0].entry) + memory_size(state->memory_log[1].entry));
        state->upload_wanted = false;
        state->upload_at_once = false;
    }

    end_execution_log();
    LOG_INFO("larkspire_app_lib::app", "after");
    EXPECT_EQ(messages(),
        (std::vector<std::string> {
            "Execution exec-1 started, its log entries are kept in memory until they are uploaded",
            "Execution exec-1 ended with 2 log entries in memory", "after" }));
    LockedLogState state;
    EXPECT_EQ(state->memory_log.size(), 2u);
    EXPECT_TRUE(state->upload_wanted);
    EXPECT_TRUE(state->upload_at_once);
}

TEST_F(LogTest, EndingAnExecutionThatNeverStartedDoesNothing)
{
    end_execution_log();
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    LockedLogState state;
    EXPECT_FALSE(state->upload_wanted);
    EXPECT_FALSE(state->upload_at_once);
}

TEST_F(LogTest, ASecondStartReplacesTheIdAndKeepsTheEntries)
{
    start_execution_log("exec-1");
    LOG_INFO("rpa", "one");
    start_execution_log("exec-2");
    LOG_INFO("rpa", "two");
    LockedLogState state;
    ASSERT_EQ(state->memory_log.size(), 2u);
    EXPECT_EQ(state->memory_log[0].entry.rpa_execution_id, "exec-1");
    EXPECT_EQ(state->memory_log[1].entry.rpa_execution_id, "exec-2");
}

TEST_F(LogTest, The20001stEntryDropsTheOldest4001WithOneNotice)
{
    {
        LockedLogState state;
        for (int i = 0; i < 20000; ++i)
            keep_in_memory(state, entry_at(i));
    }
    EXPECT_FALSE(std::filesystem::exists(log_file()));
    {
        LockedLogState state;
        keep_in_memory(state, entry_at(20000));
        ASSERT_EQ(state->memory_log.size(), 16000u);
        EXPECT_EQ(state->memory_log.front().entry.id, "id-4001");
        EXPECT_EQ(state->memory_bytes, 16000 * memory_size(entry_at(0)));
    }
    auto const notices = lines();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(
        notices[0]["message"], "Dropped 4001 log entries from t00000 to t04000, because too many were kept in memory");
    EXPECT_EQ(notices[0]["rpaExecutionId"], "exec-1");
    EXPECT_EQ(notices[0]["level"], "INFO");
}

TEST_F(LogTest, TooManyBytesDropTheOldestDownTo6MiBButNeverTheNewest)
{
    std::size_t const mib = 1024 * 1024;
    std::size_t const one_mib_message = mib - memory_size(entry_at(0, 0)); // Each entry then counts exactly 1 MiB.
    {
        LockedLogState state;
        for (int i = 0; i < 8; ++i)
            keep_in_memory(state, entry_at(i, one_mib_message));
        EXPECT_EQ(state->memory_log.size(), 8u); // Exactly 8 MiB is within the budget.
        keep_in_memory(state, entry_at(8, one_mib_message));
        EXPECT_EQ(state->memory_log.size(), 6u);
        EXPECT_EQ(state->memory_bytes, 6 * mib);

        keep_in_memory(state, entry_at(9, 10 * mib));
        ASSERT_EQ(state->memory_log.size(), 1u);
        EXPECT_EQ(state->memory_log.front().entry.id, "id-9");
        EXPECT_EQ(state->memory_bytes, memory_size(entry_at(9, 10 * mib)));
    }
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Dropped 3 log entries from t00000 to t00002, because too many were kept in memory",
            "Dropped 6 log entries from t00003 to t00008, because too many were kept in memory" }));
}

TEST_F(LogTest, TakingTheMemoryLogEmptiesItAndRestartsTheCount)
{
    start_execution_log("exec-1");
    LOG_INFO("rpa", "first");
    LOG_INFO("rpa", "second");
    LockedLogState state;
    auto const taken = take_memory_log(state);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].message, "first");
    EXPECT_EQ(taken[1].message, "second");
    EXPECT_EQ(state->memory_bytes, 0u);
    EXPECT_TRUE(state->memory_log.empty());

    keep_in_memory(state, entry_at(0));
    EXPECT_EQ(state->memory_bytes, memory_size(entry_at(0)));
}

TEST_F(LogTest, AMergedListIsPutBackWithTheBudgetAppliedOnce)
{
    LockedLogState state;
    for (int i = 0; i < 20010; ++i)
        append_to_memory_log(state, entry_at(i));
    EXPECT_EQ(state->memory_log.size(), 20010u);
    keep_in_memory(state, entry_at(20010));
    EXPECT_EQ(state->memory_log.size(), 16000u);
    EXPECT_EQ(state->memory_bytes, 16000 * memory_size(entry_at(0)));
}

TEST_F(LogTest, AtTheEndOfTheProcessTheEntriesLeftInMemoryGoToTheFileInTheirOrder)
{
    start_execution_log("exec-1");
    LOG_INFO("rpa", "first");
    LOG_WARNING("larkspire_app_lib::exit", "second");
    end_execution_log();
    LOG_INFO("larkspire_app_lib::app", "after");

    write_memory_log_to_file();
    auto const written = lines();
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[3]["message"], "first");
    EXPECT_EQ(written[3]["rpaExecutionId"], "exec-1");
    EXPECT_EQ(written[4]["message"], "second");
    EXPECT_EQ(written[4]["level"], "WARNING");
    LockedLogState state;
    EXPECT_TRUE(state->memory_log.empty());
    EXPECT_EQ(state->memory_bytes, 0u);
}

} // namespace
} // namespace larkspire::logs::test
