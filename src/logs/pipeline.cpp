#include "logs/pipeline.h"

#include <chrono>

#include <unistd.h>

#include <fmt/format.h>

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

} // namespace

bool filter(Level level, std::string_view target)
{
    return level <= Level::Warning || target.starts_with(app_target) || target == "script" || target == "rpa";
}

void app_log_target(Record record)
{
    std::string_view logger_name = record.target;
    if (logger_name.starts_with(app_target_prefix))
        logger_name.remove_prefix(app_target_prefix.size());
    format_entry(std::move(record), logger_name);
}

void format_entry(Record record, std::string_view logger_name)
{
    auto const secrets = current_secrets();
    // A message is built from whatever bytes the caller had; the line must stay JSON whatever they were.
    std::string message = cut_message(redact(to_utf8_lossy(std::move(record.message)), *secrets));

    LockedLogState state;
    LogEntry entry {
        .id = uuid_v4(),
        .rpa_execution_id = state->execution_id,
        .timestamp = format_timestamp(log_clock().system_now()),
        .level = std::string(level_text(record.level)),
        .logger_name = std::string(logger_name),
        .process_id = static_cast<std::uint32_t>(::getpid()),
        .file_name = std::string(record.location.file),
        .line = record.location.line,
        .message = std::move(message),
    };
    count_towards_upload(*state, record.level);
    if (state->execution_id)
        keep_in_memory(state, std::move(entry));
    else
        log_upload::append_entries(state, entry);
}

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
    if (text.size() <= max_message_bytes)
        return text;
    std::string suffix = fmt::format("... [message truncated, original size: {} bytes]", text.size());
    text.resize(cut_utf8(text, max_message_bytes - suffix.size()).size());
    text.append(suffix);
    text.shrink_to_fit();
    return text;
}

} // namespace larkspire::logs
