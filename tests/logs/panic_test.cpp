#include <csignal>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/thread.h"
#include "log_fixture.h"
#include "logs/log.h"
#include "logs/memory_log.h"
#include "logs/panic.h"

namespace larkspire::logs::test {
namespace {

using PanicTest = LogTest;

bool volatile g_throw = true;

void throw_boom()
{
    if (g_throw)
        throw std::runtime_error("boom");
}

// An exception that escapes a thread's body ends the process through std::terminate.
void throw_in_thread(std::string name)
{
    auto thread = NamedThread::start(std::move(name), [](std::stop_token) { throw_boom(); });
    if (thread)
        thread->join();
}

[[noreturn]] void throw_through_noexcept() noexcept
{
    throw_boom();
    std::abort();
}

std::vector<nlohmann::ordered_json> panic_lines(std::vector<nlohmann::ordered_json> const& all)
{
    std::vector<nlohmann::ordered_json> found;
    for (auto const& line : all) {
        if (line["message"].get<std::string>().starts_with("Panic in thread"))
            found.push_back(line);
    }
    return found;
}

TEST_F(PanicTest, ATerminationIsLoggedWithItsThreadAndReasonAndEndsWith101)
{
    struct Case {
        char const* name;
        void (*body)();
        char const* message;
        char const* standard_error;
    };
    Case const cases[] = {
        { "named thread", [] { throw_in_thread("rpa"); }, "Panic in thread 'rpa': boom",
            "terminate called after throwing an instance of 'std::runtime_error'" },
        { "unnamed thread", [] { throw_in_thread(""); }, "Panic in thread 'unnamed': boom", "what\\(\\): +boom" },
        { "main thread", [] { throw_through_noexcept(); }, "Panic in thread 'main': boom", "boom" },
        { "no exception", [] { std::terminate(); },
            "Panic in thread 'main': terminate called without an active exception",
            "terminate called without an active exception" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(log_file());
        EXPECT_EXIT(
            {
                install_panic_hook();
                row.body();
            },
            ::testing::ExitedWithCode(101), row.standard_error);
        auto const found = panic_lines(lines());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["message"], row.message);
        EXPECT_EQ(found[0]["level"], "ERROR");
        EXPECT_EQ(found[0]["loggerName"], "logs");
    }
}

TEST_F(PanicTest, ATerminationDuringAnExecutionSavesWhatWasKeptInMemory)
{
    EXPECT_EXIT(
        {
            install_panic_hook();
            start_execution_log("exec-7");
            LOG_INFO("rpa", "before the end");
            throw_in_thread("rpa");
        },
        ::testing::ExitedWithCode(101), "");
    auto const all = lines();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[1]["message"], "before the end");
    EXPECT_EQ(all[2]["message"], "Panic in thread 'rpa': boom");
    EXPECT_EQ(all[2]["rpaExecutionId"], "exec-7");
}

TEST_F(PanicTest, AFatalSignalIsLoggedAndThenEndsTheProcessAsItWould)
{
    struct Case {
        int signal;
        char const* message;
    };
    for (auto const& row : { Case { SIGSEGV, "Panic in thread 'main': fatal signal SIGSEGV" },
             Case { SIGABRT, "Panic in thread 'main': fatal signal SIGABRT" } }) {
        SCOPED_TRACE(row.message);
        std::filesystem::remove(log_file());
        EXPECT_EXIT(
            {
                install_panic_hook();
                start_execution_log("exec-8");
                std::raise(row.signal);
            },
            ::testing::KilledBySignal(row.signal), "");
        auto const found = panic_lines(lines());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["message"], row.message);
        EXPECT_EQ(found[0]["level"], "ERROR");
        EXPECT_EQ(found[0]["loggerName"], "logs");
        EXPECT_EQ(found[0]["rpaExecutionId"], "exec-8");
        EXPECT_EQ(found[0]["fileName"], "src/logs/panic.cpp");
        EXPECT_EQ(
            found[0]["timestamp"].get<std::string>().size(), std::string("2026-01-01T12:00:00.000000+00:00").size());
    }
}

} // namespace
} // namespace larkspire::logs::test
