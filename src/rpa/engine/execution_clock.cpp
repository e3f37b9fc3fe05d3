#include "rpa/engine/execution_clock.h"

#include <algorithm>
#include <utility>

namespace larkspire::rpa {

using std::chrono::nanoseconds;

void ExecutionClock::Locked::wait_for(nanoseconds timeout)
{
    m_clock->m_wake.wait_for(m_lock, timeout);
}

ExecutionClock::ExecutionClock(Clock const& time)
    : m_time(time)
    , m_start(time.steady_now())
{
}

nanoseconds ExecutionClock::elapsed() const
{
    auto const now = m_time.steady_now();
    nanoseconds paused;
    {
        std::lock_guard lock(m_mutex);
        paused = m_state.paused_total;
        if (m_state.pause_start)
            paused += std::max(now - *m_state.pause_start, nanoseconds::zero());
    }
    return std::max((now - m_start) - paused, nanoseconds::zero());
}

bool ExecutionClock::end_pause(TimePoint now)
{
    {
        std::lock_guard lock(m_mutex);
        auto const pause_start = std::exchange(m_state.pause_start, std::nullopt);
        if (!pause_start)
            return false;
        m_state.paused_total += std::max(now - *pause_start, nanoseconds::zero());
        m_state.last_input.reset();
        m_state.resuming = false;
    }
    m_wake.notify_all();
    return true;
}

void ExecutionClock::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_state.finished = true;
    }
    m_wake.notify_all();
}

void ExecutionClock::note_input()
{
    m_input_seen.store(true, std::memory_order_release);
    m_wake.notify_all();
}

} // namespace larkspire::rpa
