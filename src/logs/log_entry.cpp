#include "logs/log_entry.h"

#include <atomic>
#include <charconv>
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
    if (number) {
        char digits[24];
        auto const end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
        out.append(digits, end);
    } else {
        out.append("null");
    }
}

std::size_t estimated_json_size(LogEntry const& entry)
{
    return 160 + entry.id.size() + entry.timestamp.size() + entry.logger_name.size() + entry.file_name.size()
        + entry.message.size() + (entry.rpa_execution_id ? entry.rpa_execution_id->size() : 0);
}

void append_json(std::string& out, LogEntry const& entry)
{
    append_json_id(out, entry.id);
    append_json_execution_and_time(out, entry.rpa_execution_id, entry.timestamp);
    append_json_rest(out, entry.level, entry.logger_name, entry.process_id, entry.file_name, entry.line, entry.message);
}

} // namespace

void append_json_id(std::string& out, std::string_view id)
{
    append_text(out, "{\"id\":", id);
}

void append_json_execution_and_time(
    std::string& out, std::optional<std::string> const& execution_id, std::string_view timestamp)
{
    append_text_or_null(out, ",\"rpaExecutionId\":", execution_id);
    append_text(out, ",\"timestamp\":", timestamp);
}

void append_json_rest(std::string& out, std::string_view level, std::string_view logger_name,
    std::optional<std::uint32_t> process_id, std::string_view file_name, std::uint32_t line, std::string_view message)
{
    append_text(out, ",\"level\":", level);
    append_text(out, ",\"loggerName\":", logger_name);
    append_number(out, ",\"processId\":", process_id);
    append_text(out, ",\"fileName\":", file_name);
    append_number(out, ",\"line\":", std::optional(line));
    append_text(out, ",\"message\":", message);
    out.push_back('}');
}

std::string to_json(LogEntry const& entry)
{
    std::string out;
    out.reserve(estimated_json_size(entry));
    append_json(out, entry);
    return out;
}

std::string to_json_line(LogEntry const& entry)
{
    std::string line;
    line.reserve(estimated_json_size(entry) + 1);
    append_json_line(line, entry);
    return line;
}

void append_json_line(std::string& out, LogEntry const& entry)
{
    out.reserve(out.size() + estimated_json_size(entry) + 1);
    append_json(out, entry);
    out.push_back('\n');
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
    // Written digit by digit: a formatting call with ten arguments was the largest part of a record's cost.
    char text[40];
    char* at = text;
    auto digits = [&](long value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            at[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        at += count;
    };
    long const year = local.tm_year + 1900L;
    if (year < 0 || year > 9999)
        return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}{}{:02}:{:02}", year, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, micros, offset < 0 ? '-' : '+',
            offset_minutes / 60, offset_minutes % 60);
    digits(year, 4);
    *at++ = '-';
    digits(local.tm_mon + 1, 2);
    *at++ = '-';
    digits(local.tm_mday, 2);
    *at++ = 'T';
    digits(local.tm_hour, 2);
    *at++ = ':';
    digits(local.tm_min, 2);
    *at++ = ':';
    digits(local.tm_sec, 2);
    *at++ = '.';
    digits(static_cast<long>(micros), 6);
    *at++ = offset < 0 ? '-' : '+';
    digits(offset_minutes / 60 % 100, 2);
    *at++ = ':';
    digits(offset_minutes % 60, 2);
    return std::string(text, at);
}

long last_utc_offset_seconds()
{
    return g_last_utc_offset.load(std::memory_order_relaxed);
}

} // namespace larkspire::logs
