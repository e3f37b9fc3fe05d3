// Repeat and flood suppression for call sites whose lines can repeat without end. Per site, caller location and
// message, the first two occurrences are logged, the third with "{} - these messages are hidden for the next {}
// seconds", later ones within the hide period only counted; one summary line per period then says how many were
// hidden ("{} - repeated {} more times between {} and {}"). Any thread may log through a site.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log.h"

namespace larkspire::logs {

// One remembered message of a site.
struct ThrottleEntry {
    std::string message; // Without the suffix.
    std::source_location location;
    int allowance = 2; // Occurrences still logged as they come before hiding starts.
    std::chrono::system_clock::time_point period_start;
    std::chrono::system_clock::time_point last_seen;
    std::uint64_t hidden = 0; // Occurrences hidden in the current period.
};

// A throttled call site: a static that lives as long as the process (see throttle_sites.h).
class LogThrottle {
public:
    constexpr LogThrottle(Level level, std::chrono::milliseconds hide_period, std::string_view target)
        : m_level(level)
        , m_hide_period(hide_period)
        , m_target(target)
    {
    }
    LogThrottle(LogThrottle const&) = delete;
    LogThrottle& operator=(LogThrottle const&) = delete;

    Level level() const { return m_level; }
    std::chrono::milliseconds hide_period() const { return m_hide_period; }
    std::string_view target() const { return m_target; }

private:
    friend void log_throttled(LogThrottle&, std::source_location, std::string_view, std::optional<std::string_view>);
    friend void summarize_throttled_sites();
    friend void reset_throttles_for_tests();

    struct Line {
        std::source_location location;
        std::string text;
    };
    void register_once();
    std::vector<Line> occurrence(
        std::source_location, std::string_view message, std::string text, std::chrono::system_clock::time_point now);
    std::vector<Line> due_summaries(std::chrono::system_clock::time_point now);
    void write(std::vector<Line>) const;

    Level m_level;
    std::chrono::milliseconds m_hide_period;
    std::string_view m_target;
    std::mutex m_mutex;
    std::vector<ThrottleEntry> m_entries; // Guarded by m_mutex.
    std::atomic<bool> m_registered { false };
};

// Logs `message` (followed by a blank and `suffix` when given) at the site's level and target, with `location` as its
// source, unless the site hides it. Only the message and the location identify a repeat, so a suffix that changes
// on every call (a trace id) doesn't defeat hiding. Functions that log for their callers pass the caller's location.
void log_throttled(LogThrottle&, std::source_location location, std::string_view message,
    std::optional<std::string_view> suffix = std::nullopt);

// "{} - repeated {} more times between {} and {}" with both times as time_of_day.
std::string format_repeat_summary(std::string_view message, std::uint64_t hidden,
    std::chrono::system_clock::time_point period_start, std::chrono::system_clock::time_point last_seen);

// The local time of day "%H:%M:%S"; "?" before 1970-01-01 00:00:00 UTC or beyond the calendar.
std::string time_of_day(std::chrono::system_clock::time_point);

// One pass of the repeat-summary cycle over every site used so far: summaries of periods that are over, then the
// entries silent for a whole period forgotten. Part of summarize_repeats_once (repeat_summaries.h).
void summarize_throttled_sites();

} // namespace larkspire::logs
