// Sleeps on a ManualClock for the tasks under test: a sleep ends once the test has moved the clock past its end,
// or, while jumping, a sleep no longer than the jump's bound moves the clock to its end itself, so that polling code
// runs its seconds in milliseconds and time passes only while it sleeps (never while a slow machine answers its
// requests); longer sleeps (time limits, refresh schedules) wait for the test. It records what each sleep
// asked for. ClockTicker moves the clock on by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "auth/sleeper.h"
#include "base/clock.h"
#include "base/runtime.h"

namespace larkspire::test {

class ManualSleeper final : public auth::Sleeper {
public:
    explicit ManualSleeper(ManualClock& clock)
        : m_clock(clock)
    {
    }

    boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_asked.push_back(duration);
        }
        // The end is fixed before the sleep counts as waiting: a test that sees it waiting and then moves the
        // clock must move it from the sleep's start.
        auto const end = m_clock.steady_now() + duration;
        Sleeping const counted(m_sleeping);
        for (;;) {
            auto const now = m_clock.steady_now();
            if (now >= end)
                break;
            if (duration <= m_jumps_up_to.load())
                m_clock.advance(end - now);
            co_await larkspire::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // From now on, each sleep of at most `longest` moves the clock to its own end; zero: none does.
    void jump_sleeps_up_to(std::chrono::steady_clock::duration longest) { m_jumps_up_to = longest; }

    // How many sleeps wait now: tasks that have reached their next sleep.
    int sleeping() const { return m_sleeping; }

    std::vector<std::chrono::steady_clock::duration> asked() const
    {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    struct Sleeping {
        explicit Sleeping(std::atomic<int>& count)
            : count(count)
        {
            ++count;
        }
        ~Sleeping() { --count; }
        std::atomic<int>& count;
    };

    ManualClock& m_clock;
    std::atomic<int> m_sleeping = 0;
    std::atomic<std::chrono::steady_clock::duration> m_jumps_up_to { std::chrono::steady_clock::duration::zero() };
    mutable std::mutex m_mutex;
    std::vector<std::chrono::steady_clock::duration> m_asked;
};

// Advances the clock by `step` every `period` of real time until it goes.
class ClockTicker {
public:
    ClockTicker(ManualClock& clock, std::chrono::nanoseconds step, std::chrono::milliseconds period)
        : m_thread([&clock, step, period](std::stop_token stop) {
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(period);
                clock.advance(step);
            }
        })
    {
    }

private:
    std::jthread m_thread;
};

} // namespace larkspire::test
