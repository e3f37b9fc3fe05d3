#include "base/clock.h"

namespace larkspire {

SystemClock& SystemClock::instance()
{
    static SystemClock clock;
    return clock;
}

// Starts at an arbitrary but fixed point: 2026-01-01 12:00:00 UTC on the wall clock.
ManualClock::ManualClock()
    : m_steady(std::chrono::steady_clock::duration(std::chrono::hours(1000)).count())
    , m_system(std::chrono::system_clock::duration(std::chrono::seconds(1767268800)).count())
{
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_steady.load()));
}

std::chrono::system_clock::time_point ManualClock::system_now() const
{
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(m_system.load()));
}

void ManualClock::advance(std::chrono::nanoseconds step)
{
    m_steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(step).count();
    m_system += std::chrono::duration_cast<std::chrono::system_clock::duration>(step).count();
}

void ManualClock::set_system_time(std::chrono::system_clock::time_point time)
{
    m_system = time.time_since_epoch().count();
}

} // namespace larkspire
