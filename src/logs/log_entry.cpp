#include "logs/log_entry.h"

#include <atomic>
#include <ctime>

#include <fmt/format.h>

#include "logs/json_text.h"

namespace larkspire::logs {

namespace {

std::atomic<long> g_last_utc_offset { 0 };

void append_text(std::string& out, std::string_view key, std::string_view text)
{
    out.append(key);
    append_json_string(out, text);
}

void append_text_or_null(std::string& out, std::string_view key, std::optional<std::string> const& text)
{
    if (text)
        append_text(out, key, *text);
    else
        out.append(key).append("null");
}

template <typename Number> void append_number(std::string& out, std::string_view key, std::optional<Number> number)
{
    out.append(key);
    if (number)
        fmt::format_to(std::back_inserter(out), "{}", *number);
    else
        out.append("null");
}

std::size_t estimated_json_size(LogEntry const& entry)
{
    return 160 + entry.id.size() + entry.timestamp.size() + entry.logger_name.size() + entry.file_name.size()
        + entry.message.size() + (entry.rpa_execution_id ? entry.rpa_execution_id->size() : 0);
}

} // namespace

std::string to_json(LogEntry const& entry)
{
    std::string out;
    out.reserve(estimated_json_size(entry));
    append_text(out, "{\"id\":", entry.id);
    append_text_or_null(out, ",\"rpaExecutionId\":", entry.rpa_execution_id);
    append_text(out, ",\"timestamp\":", entry.timestamp);
    append_text(out, ",\"level\":", entry.level);
    append_text(out, ",\"loggerName\":", entry.logger_name);
    append_number(out, ",\"processId\":", entry.process_id);
    append_text(out, ",\"fileName\":", entry.file_name);
    append_number(out, ",\"line\":", std::optional(entry.line));
    append_text(out, ",\"message\":", entry.message);
    out.push_back('}');
    return out;
}

std::string to_json_line(LogEntry const& entry)
{
    std::string line = to_json(entry);
    line.push_back('\n');
    return line;
}

std::string to_upload_json(LogEntry const& entry)
{
    std::string out;
    out.reserve(estimated_json_size(entry));
    append_text(out, "{\"fileName\":", entry.file_name);
    append_text(out, ",\"id\":", entry.id);
    append_text(out, ",\"level\":", entry.level);
    append_number(out, ",\"line\":", std::optional(entry.line));
    append_text(out, ",\"loggerName\":", entry.logger_name);
    append_text(out, ",\"message\":", entry.message);
    append_number(out, ",\"processId\":", entry.process_id);
    append_text_or_null(out, ",\"rpaExecutionId\":", entry.rpa_execution_id);
    append_text(out, ",\"timestamp\":", entry.timestamp);
    out.push_back('}');
    return out;
}

std::string_view level_text(Level level)
{
    switch (level) {
    case Level::Error:
        return "ERROR";
    case Level::Warning:
        return "WARNING";
    case Level::Info:
        return "INFO";
    case Level::Debug:
    case Level::Trace:
        return "DEBUG";
    }
    return "DEBUG";
}

std::string format_timestamp(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto const seconds = floor<std::chrono::seconds>(time);
    auto const micros = duration_cast<microseconds>(time - seconds).count();
    std::time_t const whole = system_clock::to_time_t(seconds);
    std::tm local {};
    if (::localtime_r(&whole, &local) == nullptr)
        return fmt::format("{}.{:06}+00:00", whole, micros); // Beyond the calendar: keep at least the instant.
    long const offset = local.tm_gmtoff;
    g_last_utc_offset.store(offset, std::memory_order_relaxed);
    long const offset_minutes = (offset < 0 ? -offset : offset) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
        local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, offset < 0 ? '-' : '+', offset_minutes / 60,
        offset_minutes % 60);
}

long last_utc_offset_seconds()
{
    return g_last_utc_offset.load(std::memory_order_relaxed);
}

} // namespace larkspire::logs
