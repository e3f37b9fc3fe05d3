// The clock of one execution: its start, its pauses and their total, so that script time-outs and the script's
// now() count active time only, together with the rest of the state that the pause check reads and changes
// under the same lock (own input actions in progress, the last known cursor position, the finished flag).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/geometry.h"

namespace larkspire::rpa {

class ExecutionClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // What the pause check and the own-input runner read and change together; only under the lock.
    struct State {
        std::optional<TimePoint> pause_start; // The running pause; empty when none runs.
        std::optional<TimePoint> last_input;  // Last user input seen during the running pause.
        std::chrono::nanoseconds paused_total {};
        std::uint32_t own_actions = 0;    // Own input actions in progress.
        std::optional<Point> last_cursor; // Left by the last own input action or seen at the last check.
        bool finished = false;            // Pause detection is over.
        bool resuming = false;            // The quiet period has passed and the pause is being ended.
        // A click saw the cursor moved away from its target; read and cleared by every pause check.
        bool moved_away = false;
    };

    // The state under the clock's lock, released when this goes.
    class Locked {
    public:
        State& operator*() const { return m_clock->m_state; }
        State* operator->() const { return &m_clock->m_state; }
        // Releases the lock while waiting on the wake word for at most `timeout` (real time); wake-ups may be
        // spurious, so re-check the state after it.
        void wait_for(std::chrono::nanoseconds timeout);

    private:
        friend class ExecutionClock;
        explicit Locked(ExecutionClock& clock)
            : m_clock(&clock)
            , m_lock(clock.m_mutex)
        {
        }
        ExecutionClock* m_clock;
        std::unique_lock<std::mutex> m_lock;
    };

    // Starts now on `time`, which must outlive the clock.
    explicit ExecutionClock(Clock const& time = SystemClock::instance());
    ExecutionClock(ExecutionClock const&) = delete;
    ExecutionClock& operator=(ExecutionClock const&) = delete;

    Clock const& time() const { return m_time; }
    TimePoint start() const { return m_start; }
    TimePoint now() const { return m_time.steady_now(); }

    // Active time: now − start − ended pauses − the running pause; never negative. Any thread.
    std::chrono::nanoseconds elapsed() const;
    // Ends the running pause at `now` (adds it to the paused total, clears the stability timer and the resuming
    // flag, wakes the waiters); false when no pause runs.
    bool end_pause(TimePoint now);
    // Ends pause detection for good: later checks change nothing and waits return. Wakes the waiters.
    void finish();

    Locked lock() { return Locked(*this); }
    // Wakes every waiter of the wake word (the pause thread, operations waiting while paused).
    void notify_all() { m_wake.notify_all(); }

    // User input seen by the input hooks: set from inside a hook procedure without the lock, taken (read and
    // cleared) by the pause check.
    void note_input();
    bool take_input() { return m_input_seen.exchange(false, std::memory_order_acq_rel); }
    bool input_seen() const { return m_input_seen.load(std::memory_order_acquire); }

private:
    Clock const& m_time;
    TimePoint const m_start;
    mutable std::mutex m_mutex;
    State m_state; // Guarded by m_mutex.
    std::condition_variable m_wake;
    std::atomic<bool> m_input_seen { false };
};

} // namespace larkspire::rpa
