#include "logs/throttle.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "logs/log_state.h"
#include "logs/testing.h"

namespace larkspire::logs {

namespace {

struct Registry {
    std::mutex mutex;
    std::vector<LogThrottle*> sites;
};

Registry& registry()
{
    static auto* const instance = new Registry; // Never destroyed: sites may log while statics are torn down.
    return *instance;
}

std::vector<LogThrottle*> registered_sites()
{
    auto& sites = registry();
    std::lock_guard lock(sites.mutex);
    return sites.sites;
}

// A clock set back counts as no time having passed.
std::chrono::system_clock::duration since(
    std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point earlier)
{
    return now > earlier ? now - earlier : std::chrono::system_clock::duration::zero();
}

bool same_place(std::source_location const& a, std::source_location const& b)
{
    return a.line() == b.line() && a.column() == b.column() && std::strcmp(a.file_name(), b.file_name()) == 0;
}

std::string hidden_notice(std::string_view text, std::chrono::milliseconds hide_period)
{
    double const seconds = std::chrono::duration<double>(hide_period).count();
    return fmt::format("{} - these messages are hidden for the next {} seconds", text, seconds);
}

std::string summary_of(ThrottleEntry const& entry)
{
    return format_repeat_summary(entry.message, entry.hidden, entry.period_start, entry.last_seen);
}

constexpr std::size_t max_entries_per_location = 50;

} // namespace

void LogThrottle::register_once()
{
    if (m_registered.exchange(true))
        return;
    auto& sites = registry();
    std::lock_guard lock(sites.mutex);
    sites.sites.push_back(this);
}

std::vector<LogThrottle::Line> LogThrottle::occurrence(std::source_location location, std::string_view message,
    std::string text, std::chrono::system_clock::time_point now)
{
    std::vector<Line> lines;
    std::lock_guard lock(m_mutex);
    auto found = std::find_if(m_entries.begin(), m_entries.end(),
        [&](ThrottleEntry const& entry) { return entry.message == message && same_place(entry.location, location); });
    if (found != m_entries.end()) {
        if (found->allowance > 0) {
            --found->allowance;
            found->period_start = found->last_seen = now;
            lines.push_back({ location, found->allowance == 0 ? hidden_notice(text, m_hide_period) : std::move(text) });
            return lines;
        }
        if (since(now, found->period_start) < m_hide_period) {
            ++found->hidden;
            found->last_seen = now;
            return lines;
        }
        if (found->hidden > 0) {
            ++found->hidden;
            found->last_seen = now;
            lines.push_back({ location, summary_of(*found) });
        } else {
            lines.push_back({ location, hidden_notice(text, m_hide_period) });
        }
        found->hidden = 0;
        found->period_start = found->last_seen = now;
        return lines;
    }

    m_entries.push_back({ .message = std::string(message),
        .location = location,
        .allowance = 2,
        .period_start = now,
        .last_seen = now,
        .hidden = 0 });
    std::size_t at_location = 0;
    auto oldest = m_entries.end();
    for (auto entry = m_entries.begin(); entry != m_entries.end(); ++entry) {
        if (!same_place(entry->location, location))
            continue;
        ++at_location;
        if (oldest == m_entries.end() || entry->last_seen < oldest->last_seen)
            oldest = entry;
    }
    if (at_location > max_entries_per_location) {
        if (oldest->hidden > 0)
            lines.push_back({ oldest->location, summary_of(*oldest) });
        m_entries.erase(oldest);
    }
    lines.push_back({ location, std::move(text) });
    return lines;
}

std::vector<LogThrottle::Line> LogThrottle::due_summaries(std::chrono::system_clock::time_point now)
{
    std::vector<Line> lines;
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_entries) {
        if (entry.hidden > 0 && since(now, entry.period_start) >= m_hide_period) {
            lines.push_back({ entry.location, summary_of(entry) });
            entry.hidden = 0;
            entry.period_start = now;
        }
    }
    std::erase_if(m_entries, [&](ThrottleEntry const& entry) { return since(now, entry.last_seen) >= m_hide_period; });
    return lines;
}

void LogThrottle::write(std::vector<Line> lines) const
{
    if (!enabled(m_level, m_target))
        return;
    for (auto& line : lines)
        logs::write(
            m_level, m_target, Location { line.location.file_name(), line.location.line() }, std::move(line.text));
}

void log_throttled(
    LogThrottle& site, std::source_location location, std::string_view message, std::optional<std::string_view> suffix)
{
    std::string text = suffix ? fmt::format("{} {}", message, *suffix) : std::string(message);
    site.register_once();
    auto lines = site.occurrence(location, message, std::move(text), log_clock().system_now());
    site.write(std::move(lines));
}

std::string format_repeat_summary(std::string_view message, std::uint64_t hidden,
    std::chrono::system_clock::time_point period_start, std::chrono::system_clock::time_point last_seen)
{
    return fmt::format("{} - repeated {} more times between {} and {}", message, hidden, time_of_day(period_start),
        time_of_day(last_seen));
}

std::string time_of_day(std::chrono::system_clock::time_point time)
{
    if (time < std::chrono::system_clock::time_point {})
        return "?";
    std::time_t const seconds = std::chrono::system_clock::to_time_t(time);
    std::tm local {};
    if (::localtime_r(&seconds, &local) == nullptr)
        return "?";
    return fmt::format("{:02}:{:02}:{:02}", local.tm_hour, local.tm_min, local.tm_sec);
}

void summarize_throttled_sites()
{
    for (LogThrottle* site : registered_sites())
        site->write(site->due_summaries(log_clock().system_now()));
}

void reset_throttles_for_tests()
{
    for (LogThrottle* site : registered_sites()) {
        std::lock_guard lock(site->m_mutex);
        site->m_entries.clear();
    }
}

} // namespace larkspire::logs
