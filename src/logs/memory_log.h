// The in-memory log of a running execution: while an execution id is current, every entry of the process carries
// it and is kept in memory (within a budget of entries and bytes) instead of going to logs.jsonl.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "logs/log_entry.h"
#include "logs/log_state.h"

namespace larkspire::logs {

// The budget: trimming starts above the first pair of limits and goes down to the second.
constexpr std::size_t memory_max_entries = 20000;
constexpr std::size_t memory_max_bytes = 8388608;
constexpr std::size_t memory_trimmed_entries = 16000;
constexpr std::size_t memory_trimmed_bytes = 6291456;

// What the budget counts for an entry: its message, logger name and file name plus a fixed 260 bytes.
std::size_t memory_size(LogEntry const&);

// Makes `execution_id` current (replacing any earlier one; what is in memory stays) and writes the start notice to
// logs.jsonl.
void start_execution_log(std::string execution_id);

// Takes the current execution id away. When there was one, writes the end notice to logs.jsonl and asks for an
// upload at once; the entries stay in memory until someone takes them. Without one, does nothing.
void end_execution_log();

// Appends the entry and trims the oldest ones when the budget is exceeded (the newest always stays); a trim writes
// one notice to logs.jsonl.
void keep_in_memory(LockedLogState&, LogEntry);

// Appends the entry and counts it without trimming: for putting back a merged list, whose last entry then goes
// through keep_in_memory so that the budget is applied once.
void append_to_memory_log(LockedLogState&, LogEntry);

// Takes every entry out of memory, oldest first; the byte total becomes 0.
std::vector<LogEntry> take_memory_log(LockedLogState&);

// At the end of the process, once nothing logs any more: the entries still in memory (of an execution that the
// exit stopped, or that no upload took) are appended to logs.jsonl in their order instead of being lost, and a
// later start uploads them from there. Does nothing before a log folder is known.
void write_memory_log_to_file();

} // namespace larkspire::logs
