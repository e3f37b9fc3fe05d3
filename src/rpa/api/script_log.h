// The script's own log lines and clock, served by the dispatcher without a pause check: `log` (a record with
// target "script" and the calling script's file and line), `now` (active execution time) and `logDeduplicated`,
// which hides repeats of one message from one script line:
//   counting     the first lines (initialLogCount, default 3) are logged as they come, the last of them as
//                "{text} - these messages are hidden for the next {s} seconds";
//   suppressing  later calls within maxSuppressSeconds (default 300) of that line are only counted;
//   passed       the next call after the window logs "{text} - repeated {n} more times between {t0} and {t1}"
//                when calls were hidden (and the hidden-for line for a new text), and opens a new window.
// The table lives in the execution's context; the log summaries thread also summarises and forgets its
// entries (RunningScriptLogs), and the end of the execution summarises what is left (end_deduplicated_log).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"
#include "logs/repeat_summaries.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa {
class RpaContext;
class RpaThread;
} // namespace larkspire::rpa

namespace larkspire::rpa::api {

// Argument 3 of logDeduplicated.
struct DeduplicatedOptions {
    std::optional<std::string> key;               // What identifies a repeat; unset: the message text.
    std::optional<double> max_suppress_seconds;   // Unset: 300. Negative and NaN: 0 (nothing is ever hidden).
    std::optional<std::size_t> initial_log_count; // Unset: 3. 0 and 1 both hide from the second call on.
};
constexpr auto json_record(json::Tag<DeduplicatedOptions>)
{
    return json::record<DeduplicatedOptions>("DeduplicatedOptions", json::optional("key", &DeduplicatedOptions::key),
        json::optional("maxSuppressSeconds", &DeduplicatedOptions::max_suppress_seconds),
        json::optional("initialLogCount", &DeduplicatedOptions::initial_log_count, json::integer<std::size_t>("usize")))
        .refusing_unknown_fields();
}

// A table holds at most this many entries of one script line; one more forgets the least recently seen.
inline constexpr std::size_t max_entries_per_location = 50;

// `log` (level, text, stack?).
CallResult log_line(HostCall const&);
// `now`: seconds of active execution time.
CallResult script_now(RpaContext&);
// `logDeduplicated` (level, text, options?, stack?). Every record is written after the table's lock is released.
CallResult log_deduplicated(RpaContext&, HostCall const&);

// The end of an execution: takes every entry out of the table and logs one "{} - repeated {} more times between
// {} and {}" line for each that hid calls, at its level, with its script line. On the execution thread.
void end_deduplicated_log(RpaContext&);

// How the log summaries thread reaches the table of the execution that runs on `thread` (which must outlive
// this): the running context is held while the table is visited.
class RunningScriptLogs final : public logs::ScriptLogSource {
public:
    explicit RunningScriptLogs(RpaThread const& thread)
        : m_thread(thread)
    {
    }
    void visit_running(std::function<void(std::mutex&, logs::DeduplicatedLog&)> const& visit) override;

private:
    RpaThread const& m_thread;
};

} // namespace larkspire::rpa::api
