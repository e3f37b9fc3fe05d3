#include "logs/repeat_summaries.h"

#include <condition_variable>
#include <vector>

#include <fmt/format.h>

#include "logs/log_state.h"
#include "logs/throttle.h"

namespace larkspire::logs {

namespace {

struct ScriptSummary {
    Level level;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
    std::string text;
};

std::chrono::steady_clock::duration since(
    std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point earlier)
{
    return now > earlier ? now - earlier : std::chrono::steady_clock::duration::zero();
}

std::vector<ScriptSummary> due_script_summaries(DeduplicatedLog& log)
{
    auto const now = log_clock().steady_now();
    auto const now_text = time_of_day(log_clock().system_now());
    std::vector<ScriptSummary> summaries;
    for (auto& [key, entry] : log) {
        if (entry.hidden == 0 || since(now, entry.period_start) < entry.hide_period)
            continue;
        summaries.push_back({ entry.level, entry.file, entry.line,
            fmt::format("{} - repeated {} more times between {} and {}", entry.message, entry.hidden, entry.first_time,
                entry.last_time) });
        entry.period_start = now;
        entry.hidden = 0;
        entry.first_time = now_text;
    }
    std::erase_if(log, [&](auto const& item) { return since(now, item.second.last_seen) >= item.second.hide_period; });
    return summaries;
}

void summarize_scripts(ScriptLogSource& scripts)
{
    scripts.visit_running([](std::mutex& mutex, DeduplicatedLog& log) {
        std::vector<ScriptSummary> summaries;
        {
            std::lock_guard lock(mutex);
            summaries = due_script_summaries(log);
        }
        for (auto& summary : summaries) {
            if (!enabled(summary.level, "script"))
                continue;
            std::string_view const file = summary.file ? std::string_view(*summary.file) : "(unknown)";
            write(summary.level, "script", Location { file, summary.line.value_or(0) }, std::move(summary.text));
        }
    });
}

} // namespace

void summarize_repeats_once(ScriptLogSource* scripts)
{
    summarize_throttled_sites();
    if (scripts != nullptr)
        summarize_scripts(*scripts);
}

Result<NamedThread> start_repeat_summaries(ScriptLogSource* scripts)
{
    return NamedThread::start("log summaries", [scripts](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
            }
            if (stop.stop_requested())
                return;
            summarize_repeats_once(scripts);
        }
    });
}

} // namespace larkspire::logs
