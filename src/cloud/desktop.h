// The wait of a freshly started cloud computer for its desktop: until the desktop's shell shows its taskbar and
// the CPU has been quiet for 3 seconds in a row, or at most a time limit, after which the sign-in goes on anyway.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/cpu_times.h"

namespace larkspire::cloud {

// The cloud thread's time: steady time, and sleeps that a stop ends early.
class ThreadWaits {
public:
    virtual ~ThreadWaits() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Gives false when the stop was requested before the time was over.
    virtual bool sleep_for(std::chrono::steady_clock::duration, std::stop_token const&) = 0;
};

// The real steady clock and a sleep on a condition that the stop wakes. Any thread.
ThreadWaits& real_waits();

namespace desktop {

inline constexpr auto tick = std::chrono::seconds(1);
inline constexpr auto default_limit = std::chrono::seconds(120);
inline constexpr double quiet_percent = 50; // Strictly less counts as quiet.
inline constexpr int quiet_ticks = 3;

// The CPU use of the machine between two samples, in percent; 100 without a usable earlier sample.
double cpu_use(std::optional<platform::CpuTimes> const& previous, std::optional<platform::CpuTimes> const& current);
// "[100.0, 37.0, 12.0]".
std::string samples_text(std::vector<double> const&);

struct Desktop {
    platform::CpuTimesSource& cpu;
    std::function<bool()> taskbar_shown; // Whether the desktop's shell shows its taskbar (or another shell window).
    ThreadWaits& waits;
    std::chrono::seconds limit = default_limit;
};

// Returns when the desktop is ready, the limit has passed or a stop was requested; logs which.
void wait_until_ready(Desktop const&, std::stop_token const&);

} // namespace desktop
} // namespace larkspire::cloud
