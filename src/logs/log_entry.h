// LogEntry: one log record as the log file stores it and the upload sends it, with its two JSON forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "logs/log.h"

namespace larkspire::logs {

struct LogEntry {
    std::string id;                              // UUID version 4, lower-case 8-4-4-4-12.
    std::optional<std::string> rpa_execution_id; // The execution current when the entry was made.
    std::string timestamp;                       // format_timestamp of the time the entry was made.
    std::string level;                           // "ERROR", "WARNING", "INFO" or "DEBUG".
    std::string logger_name;
    std::optional<std::uint32_t> process_id;
    std::string file_name; // Empty when the record has none.
    std::uint32_t line = 0;
    std::string message;

    friend bool operator==(LogEntry const&, LogEntry const&) = default;
};

// The entry as compact JSON, members in the log file's order: id, rpaExecutionId, timestamp, level, loggerName,
// processId, fileName, line, message; null for a missing id or process.
std::string to_json(LogEntry const&);
// The log file's line: to_json and "\n".
std::string to_json_line(LogEntry const&);
// The same appended to the caller's text.
void append_json_line(std::string& out, LogEntry const&);
// to_json in three parts, for lines whose id and fields after the time are written before the time is known:
// `{"id":…`, then `,"rpaExecutionId":…,"timestamp":…`, then `,"level":…` to the closing brace.
void append_json_id(std::string& out, std::string_view id);
void append_json_execution_and_time(
    std::string& out, std::optional<std::string> const& execution_id, std::string_view timestamp);
void append_json_rest(std::string& out, std::string_view level, std::string_view logger_name,
    std::optional<std::uint32_t> process_id, std::string_view file_name, std::uint32_t line, std::string_view message);
// The upload's form: the same members with their keys in byte order (fileName, id, level, line, loggerName,
// message, processId, rpaExecutionId, timestamp).
std::string to_upload_json(LogEntry const&);

// The file's level text; trace records are written as "DEBUG".
std::string_view level_text(Level);

// Local time in RFC 3339 with six fraction digits and a numeric offset, also for a zero offset:
// "2026-01-01T13:00:00.000000+01:00".
std::string format_timestamp(std::chrono::system_clock::time_point);
// The local offset from UTC in seconds that the last format_timestamp used (0 before the first): for the crash
// record, which can't ask the time zone database from a signal handler.
long last_utc_offset_seconds();

} // namespace larkspire::logs
