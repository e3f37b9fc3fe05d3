// Time sources, injectable so that time-dependent logic is tested on a manual clock.
// Steady time measures intervals; system time is the wall clock, which can jump (also backwards).
#pragma once

#include <atomic>
#include <chrono>

namespace larkspire {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    virtual std::chrono::system_clock::time_point system_now() const = 0;
};

// The process's real clocks. Thread-safe.
class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
    static SystemClock& instance();
};

// A clock that moves only when told to. Thread-safe: tests may advance it while other threads read it.
class ManualClock final : public Clock {
public:
    ManualClock();
    std::chrono::steady_clock::time_point steady_now() const override;
    std::chrono::system_clock::time_point system_now() const override;
    // Moves both clocks forward.
    void advance(std::chrono::nanoseconds);
    // Sets the wall clock alone, as when the user or NTP changes it; the steady clock stays.
    void set_system_time(std::chrono::system_clock::time_point);

private:
    std::atomic<std::chrono::steady_clock::rep> m_steady;
    std::atomic<std::chrono::system_clock::rep> m_system;
};

} // namespace larkspire
