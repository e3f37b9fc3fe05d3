#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {

std::string_view name_of(StopReason reason)
{
    switch (reason) {
    case StopReason::User:
        return "User";
    case StopReason::Logout:
        return "Logout";
    case StopReason::TimeLimit:
        return "TimeLimit";
    }
    return "Unknown";
}

bool StopSignal::stop()
{
    // The flag first, so that readers that never lock see it at once; the notify under the lock, so that a
    // sleeper that checked the flag under the lock is already waiting and cannot miss it.
    bool const was_stopped = m_stopped.exchange(true, std::memory_order_acq_rel);
    {
        std::lock_guard lock(m_mutex);
        m_wake.notify_all();
    }
    m_source.request_stop();
    return !was_stopped;
}

StopResult StopSignal::sleep(std::chrono::nanoseconds duration) const
{
    auto const now = std::chrono::steady_clock::now();
    std::unique_lock lock(m_mutex);
    if (is_stopped())
        return execution_stopped;
    if (duration <= std::chrono::nanoseconds::zero())
        return {};
    if (duration > std::chrono::steady_clock::time_point::max() - now) {
        m_wake.wait(lock, [&] { return is_stopped(); });
        return execution_stopped;
    }
    if (m_wake.wait_until(lock, now + duration, [&] { return is_stopped(); }))
        return execution_stopped;
    return {};
}

} // namespace larkspire::rpa
