// The repeat-summary cycle: once a second, the summaries of hidden repeats whose period is over, for the throttled
// sites and for the deduplicated log lines of the running execution's scripts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "logs/log.h"

namespace larkspire::logs {

// A deduplicated script log line, kept by the execution under the script's key (the script operation
// logDeduplicated makes and updates these; the cycle summarises and forgets them).
struct DeduplicatedEntry {
    Level level = Level::Info;
    std::string message;
    std::string first_time; // time_of_day texts.
    std::string last_time;
    std::optional<std::string> file; // The script's file and line.
    std::optional<std::uint32_t> line;
    std::chrono::steady_clock::time_point period_start;
    std::chrono::steady_clock::time_point last_seen;
    std::chrono::milliseconds hide_period { 0 };
    std::uint64_t hidden = 0;
};

using DeduplicatedLog = std::map<std::string, DeduplicatedEntry>;

// How the cycle reaches the running execution's deduplicated log without knowing the execution engine.
class ScriptLogSource {
public:
    virtual ~ScriptLogSource() = default;
    // When an execution runs: calls `visit` with its log and the log's lock, while holding what keeps the execution
    // alive (the execution thread's lock); visit takes the log's lock itself. Without one, does nothing.
    virtual void visit_running(std::function<void(std::mutex&, DeduplicatedLog&)> const& visit) = 0;
};

// One cycle. `scripts` may be null (no execution engine).
void summarize_repeats_once(ScriptLogSource* scripts);

// Starts the thread "log summaries", which runs a cycle every second until it is stopped. `scripts` may be null and
// must outlive the thread.
Result<NamedThread> start_repeat_summaries(ScriptLogSource* scripts);

} // namespace larkspire::logs
