#include "logs/memory_log.h"

#include <fmt/format.h>

#include "logs/crash_record.h"
#include "logs/log_file.h"

namespace larkspire::logs {

std::size_t memory_size(LogEntry const& entry)
{
    return entry.message.size() + entry.logger_name.size() + entry.file_name.size() + 260;
}

void start_execution_log(std::string execution_id)
{
    LockedLogState state;
    state->execution_id = execution_id;
    set_execution_may_be_current(true);
    publish_execution_id(execution_id);
    log_upload::append_entries(state,
        log_upload::module_entry(execution_id, "INFO",
            fmt::format(
                "Execution {} started, its log entries are kept in memory until they are uploaded", execution_id)));
}

void end_execution_log()
{
    LockedLogState state;
    auto ended = std::exchange(state->execution_id, std::nullopt);
    if (!ended)
        return;
    publish_execution_id(std::nullopt);
    set_execution_may_be_current(false);
    log_upload::append_entries(state,
        log_upload::module_entry(ended, "INFO",
            fmt::format("Execution {} ended with {} log entries in memory", *ended, state->memory_log.size())));
    state->upload_wanted = true;
    state->upload_at_once = true;
}

void append_to_memory_log(LockedLogState& state, LogEntry entry)
{
    std::size_t const size = memory_size(entry);
    state->memory_bytes += size;
    state->memory_log.push_back({ std::move(entry), size });
}

void keep_in_memory(LockedLogState& state, LogEntry entry)
{
    append_to_memory_log(state, std::move(entry));
    auto& log = state->memory_log;
    if (log.size() <= memory_max_entries && state->memory_bytes <= memory_max_bytes)
        return;

    std::size_t dropped = 0;
    std::string first_dropped;
    KeptEntry last_dropped;
    while (log.size() >= 2 && (log.size() > memory_trimmed_entries || state->memory_bytes > memory_trimmed_bytes)) {
        last_dropped = std::move(log.front());
        log.pop_front();
        state->memory_bytes -= last_dropped.size;
        if (dropped++ == 0)
            first_dropped = last_dropped.entry.timestamp;
    }
    if (dropped == 0)
        return;
    log_upload::append_entries(state,
        log_upload::module_entry(last_dropped.entry.rpa_execution_id, "INFO",
            fmt::format("Dropped {} log entries from {} to {}, because too many were kept in memory", dropped,
                first_dropped, last_dropped.entry.timestamp)));
}

std::vector<LogEntry> take_memory_log(LockedLogState& state)
{
    std::vector<LogEntry> entries;
    entries.reserve(state->memory_log.size());
    for (auto& kept : state->memory_log)
        entries.push_back(std::move(kept.entry));
    state->memory_log.clear();
    state->memory_bytes = 0;
    return entries;
}

void write_memory_log_to_file()
{
    LockedLogState state;
    if (!state->log_folder)
        return;
    log_upload::append_entries(state, take_memory_log(state));
}

} // namespace larkspire::logs
