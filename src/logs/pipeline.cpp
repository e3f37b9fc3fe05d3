#include "logs/pipeline.h"

#include <chrono>

#include <fmt/format.h>

#include "base/process.h"
#include "base/random.h"
#include "base/utf8.h"
#include "logs/log_file.h"
#include "logs/memory_log.h"

namespace larkspire::logs {

namespace {

constexpr std::string_view app_target = "larkspire_app_lib";
constexpr std::string_view app_target_prefix = "larkspire_app_lib::";
constexpr std::uint64_t upload_after_entries = 100;
constexpr auto upload_after_time = std::chrono::seconds(300);

void count_towards_upload(LogState& state, Level level)
{
    ++state.entries_since_upload;
    if (state.entries_since_upload >= upload_after_entries || level <= Level::Warning) {
        state.upload_wanted = true;
        return;
    }
    if (log_clock().steady_now() - state.last_upload_time >= upload_after_time)
        state.upload_wanted = true;
}

void store_entry(Level, Location, std::string_view logger_name, std::string message);

// `text` is the beginning of a message of `size` bytes, at least max_message_bytes long when it is not the whole.
std::string cut_to(std::string text, std::size_t size)
{
    if (size <= max_message_bytes)
        return text;
    std::string suffix = fmt::format("... [message truncated, original size: {} bytes]", size);
    text.resize(cut_utf8(text, max_message_bytes - suffix.size()).size());
    text.append(suffix);
    text.shrink_to_fit();
    return text;
}

} // namespace

static_assert(long_message_head_bytes >= max_message_bytes);

std::string_view app_logger_name(std::string_view target)
{
    if (target.starts_with(app_target_prefix))
        target.remove_prefix(app_target_prefix.size());
    return target;
}

bool filter(Level level, std::string_view target)
{
    return level <= Level::Warning || target.starts_with(app_target) || target == "script" || target == "rpa";
}

void app_log_target(Record record)
{
    std::string_view const logger_name = app_logger_name(record.target);
    format_entry(std::move(record), logger_name);
}

void format_entry(Record record, std::string_view logger_name)
{
    auto const secrets = current_secrets();
    // A message is built from whatever bytes the caller had; the line must stay JSON whatever they were.
    std::string message = cut_message(redact(to_utf8_lossy(std::move(record.message)), *secrets));
    store_entry(record.level, record.location, logger_name, std::move(message));
}

void format_long_entry(
    Record record, std::string_view logger_name, std::size_t size, std::function<std::string()> const& whole)
{
    if (record.message.size() < size && !current_secrets()->empty()) {
        // A secret can lie anywhere in the message and masking changes its length, which the cut reports: only
        // the whole message gives the line it would give.
        record.message = whole();
    }
    if (record.message.size() >= size) {
        format_entry(std::move(record), logger_name);
        return;
    }
    store_entry(record.level, record.location, logger_name, cut_to(to_utf8_lossy(std::move(record.message)), size));
}

namespace {

void store_entry(Level level_of_record, Location location, std::string_view logger_name, std::string message)
{
    char id[36];
    write_uuid_v4(id);
    std::string_view const id_text(id, sizeof id);
    std::string_view const level = level_text(level_of_record);
    std::uint32_t const pid = process_id();
    auto make_entry = [&](std::optional<std::string> execution_id, std::string timestamp) {
        return LogEntry {
            .id = std::string(id_text),
            .rpa_execution_id = std::move(execution_id),
            .timestamp = std::move(timestamp),
            .level = std::string(level),
            .logger_name = std::string(logger_name),
            .process_id = pid,
            .file_name = std::string(location.file),
            .line = location.line,
            .message = std::move(message),
        };
    };
    // Outside an execution, the line but its time is written before the lock is taken, so that the lock is held
    // for the stamp and the queueing only.
    std::string line;
    std::size_t id_part = 0;
    bool const to_file = !execution_may_be_current();
    if (to_file) {
        line.reserve(message.size() + logger_name.size() + location.file.size() + 160);
        append_json_id(line, id_text);
        id_part = line.size();
        append_json_rest(line, level, logger_name, pid, location.file, location.line, message);
    }

    log_upload::QueuedLine queued = 0;
    {
        LockedLogState state;
        std::string timestamp = format_timestamp(log_clock().system_now());
        count_towards_upload(*state, level_of_record);
        if (state->execution_id) {
            keep_in_memory(state, make_entry(state->execution_id, std::move(timestamp)));
        } else if (to_file) {
            queued = log_upload::queue_line(state, std::string_view(line).substr(0, id_part), timestamp,
                std::string_view(line).substr(id_part), [&] { return make_entry(std::nullopt, timestamp); });
        } else {
            queued = log_upload::queue_entry(state, make_entry(std::nullopt, std::move(timestamp)));
        }
    }
    // Outside the lock, so that the lines of the threads that log meanwhile go out in the same write.
    log_upload::wait_written(queued);
}

} // namespace

std::string redact(std::string text, LogSecrets const& secrets)
{
    for (auto const& secret : secrets) {
        if (secret.empty())
            continue;
        std::size_t found = text.find(secret);
        if (found == std::string::npos)
            continue;
        std::string masked;
        masked.reserve(text.size());
        std::size_t from = 0;
        for (; found != std::string::npos; found = text.find(secret, from)) {
            masked.append(text, from, found - from).append("***");
            from = found + secret.size();
        }
        masked.append(text, from);
        text = std::move(masked);
    }
    return text;
}

std::string cut_message(std::string text)
{
    std::size_t const size = text.size();
    return cut_to(std::move(text), size);
}

} // namespace larkspire::logs
