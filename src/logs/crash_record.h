// The log line of a crash, written where the pipeline can't run: from a fatal-signal handler, or while the crashing
// thread holds the LogState lock. What it needs is prepared beforehand; writing it uses only async-signal-safe calls.
#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>

namespace larkspire::logs {

// Kept up to date under the LogState lock by whoever changes the log folder or the current execution.
void publish_log_file(std::filesystem::path const&);
void publish_execution_id(std::optional<std::string_view>);
// Draws the record's id; called when the hook is installed.
void prepare_crash_record();

// Appends the ERROR entry "Panic in thread '{}': {}" of logger "logs" ("nativeMessaging-host" in the host) to
// logs.jsonl in one write, with the caller's place as its source. Does nothing before a log folder is known.
// Async-signal-safe.
void write_crash_record(std::string_view thread_name, std::string_view description,
    std::source_location caller = std::source_location::current());

} // namespace larkspire::logs
