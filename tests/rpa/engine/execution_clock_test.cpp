#include "rpa/engine/execution_clock.h"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

class ExecutionClockTest : public ::testing::Test {
protected:
    void begin_pause() { m_clock.lock()->pause_start = m_time.steady_now(); }

    ManualClock m_time;
    ExecutionClock m_clock { m_time };
};

TEST_F(ExecutionClockTest, ElapsedLeavesOutEndedAndRunningPauses)
{
    EXPECT_EQ(m_clock.elapsed(), 0ns);
    m_time.advance(3s);
    EXPECT_EQ(m_clock.elapsed(), 3s);

    begin_pause();
    m_time.advance(7s);
    EXPECT_EQ(m_clock.elapsed(), 3s); // Frozen while the pause runs.
    EXPECT_TRUE(m_clock.end_pause(m_time.steady_now()));
    EXPECT_EQ(m_clock.elapsed(), 3s);
    m_time.advance(2s);
    EXPECT_EQ(m_clock.elapsed(), 5s);

    begin_pause();
    m_time.advance(1500ms);
    EXPECT_EQ(m_clock.elapsed(), 5s);
    m_time.advance(500ms);
    EXPECT_TRUE(m_clock.end_pause(m_time.steady_now()));
    m_time.advance(1s);
    EXPECT_EQ(m_clock.elapsed(), 6s);
    EXPECT_EQ(m_clock.lock()->paused_total, 9s);
}

TEST_F(ExecutionClockTest, EndingAPauseClearsItsTimersAndAddsNothingNegative)
{
    EXPECT_FALSE(m_clock.end_pause(m_time.steady_now())); // None runs.

    m_time.advance(4s);
    {
        auto state = m_clock.lock();
        state->pause_start = m_time.steady_now();
        state->last_input = m_time.steady_now();
        state->resuming = true;
    }
    // An end given an instant before the pause's start adds nothing.
    EXPECT_TRUE(m_clock.end_pause(m_time.steady_now() - 1s));
    auto state = m_clock.lock();
    EXPECT_FALSE(state->pause_start);
    EXPECT_FALSE(state->last_input);
    EXPECT_FALSE(state->resuming);
    EXPECT_EQ(state->paused_total, 0ns);
}

TEST_F(ExecutionClockTest, InputFlagIsTakenOnce)
{
    EXPECT_FALSE(m_clock.take_input());
    m_clock.note_input();
    EXPECT_TRUE(m_clock.input_seen());
    EXPECT_TRUE(m_clock.take_input());
    EXPECT_FALSE(m_clock.take_input());
}

TEST_F(ExecutionClockTest, WaitWhilePausedGoesOnAtOnceWithoutAPause)
{
    StopSignal stop;
    EXPECT_TRUE(pause::wait_while_paused(m_clock, stop));
    stop.stop();
    EXPECT_EQ(pause::wait_while_paused(m_clock, stop), execution_stopped);
}

TEST_F(ExecutionClockTest, WaitWhilePausedHoldsUntilThePauseEnds)
{
    StopSignal stop;
    begin_pause();
    auto waiter = std::async(std::launch::async, [&] { return pause::wait_while_paused(m_clock, stop); });
    EXPECT_EQ(waiter.wait_for(3 * pause::wait_slice), std::future_status::timeout);
    ASSERT_TRUE(m_clock.end_pause(m_time.steady_now()));
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(ExecutionClockTest, WaitWhilePausedEndsStoppedWhenStoppedDuringThePause)
{
    StopSignal stop;
    begin_pause();
    auto waiter = std::async(std::launch::async, [&] { return pause::wait_while_paused(m_clock, stop); });
    stop.stop();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), execution_stopped);
    EXPECT_TRUE(m_clock.lock()->pause_start); // The stop alone ends no pause.
}

TEST_F(ExecutionClockTest, FinishingReleasesWaitersOfAPauseThatStillRuns)
{
    StopSignal stop;
    begin_pause();
    auto waiter = std::async(std::launch::async, [&] { return pause::wait_while_paused(m_clock, stop); });
    m_clock.finish();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
    EXPECT_TRUE(pause::wait_while_paused(m_clock, stop));
}

} // namespace
} // namespace larkspire::rpa
