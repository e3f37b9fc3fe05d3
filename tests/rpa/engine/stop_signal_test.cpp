#include "rpa/engine/stop_signal.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

TEST(StopSignal, StopsOnceAndStaysStopped)
{
    StopSignal signal;
    EXPECT_FALSE(signal.is_stopped());
    EXPECT_TRUE(signal.stop());
    EXPECT_FALSE(signal.stop());
    EXPECT_TRUE(signal.is_stopped());
}

TEST(StopSignal, ExactlyOneOfManyRacingStopsIsTheFirst)
{
    for (int round = 0; round < 20; ++round) {
        StopSignal signal;
        std::atomic<int> firsts = 0;
        std::atomic<bool> go = false;
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                if (signal.stop())
                    ++firsts;
            });
        }
        go = true;
        threads.clear();
        EXPECT_EQ(firsts.load(), 1);
    }
}

TEST(StopSignal, SleepOnASetSignalFailsAtOnceEvenForNoTime)
{
    StopSignal signal;
    ASSERT_TRUE(signal.stop());
    for (std::chrono::nanoseconds duration :
        { 0ns, -1000000000ns, 1000000ns, 3600000000000ns, std::chrono::nanoseconds::max() }) {
        SCOPED_TRACE(duration.count());
        EXPECT_EQ(signal.sleep(duration), execution_stopped);
    }
}

TEST(StopSignal, SleepOnAClearSignalRunsItsWholeDuration)
{
    StopSignal signal;
    EXPECT_TRUE(signal.sleep(0ns));
    EXPECT_TRUE(signal.sleep(-5s));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_TRUE(signal.sleep(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(StopSignal, AStopEndsLongSleepsOnEveryThread)
{
    StopSignal signal;
    std::vector<std::future<StopResult>> sleepers;
    for (auto duration : { std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max() })
        sleepers.push_back(std::async(std::launch::async, [&signal, duration] { return signal.sleep(duration); }));
    // However late the sleepers begin, they end stopped: before the stop they wait for it, after it they fail.
    std::this_thread::sleep_for(10ms);
    signal.stop();
    for (auto& sleeper : sleepers) {
        ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(sleeper.get(), execution_stopped);
    }
}

TEST(StopReason, NamesAreTheOnesLogLinesShow)
{
    EXPECT_EQ(
        fmt::format("{} {} {}", StopReason::User, StopReason::Logout, StopReason::TimeLimit), "User Logout TimeLimit");
}

} // namespace
} // namespace larkspire::rpa
