#include "logs/crash_record.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include "base/random.h"
#include "logs/json_text.h"
#include "logs/log_entry.h"
#include "logs/log_state.h"
#include "logs/testing.h"

namespace larkspire::logs {

namespace {

// Two buffers per value: the writer fills the one not in use, then flips the index, so that a handler reading at
// that moment sees a whole text. Writers are serialised by the LogState lock.
template <std::size_t Size> struct Published {
    char texts[2][Size] {};
    std::atomic<int> current { 0 };

    void set(std::string_view text)
    {
        int const next = 1 - current.load(std::memory_order_relaxed);
        std::size_t const length = text.size() < Size ? text.size() : 0; // Too long: rather nothing than a part.
        std::memcpy(texts[next], text.data(), length);
        texts[next][length] = '\0';
        current.store(next, std::memory_order_release);
    }
    char const* get() const { return texts[current.load(std::memory_order_acquire)]; }
};

Published<4096> g_log_file;
Published<512> g_execution_id; // The JSON value: a quoted, escaped text or null.
char g_record_id[40] = "00000000-0000-4000-8000-000000000000";

// A bounded text builder on the stack; what doesn't fit is left out.
class Line {
public:
    static constexpr std::size_t capacity = 4096;

    void append(std::string_view text)
    {
        for (char c : text)
            push(c);
    }
    void push(char c)
    {
        if (m_length < capacity)
            m_text[m_length++] = c;
    }
    void number(std::uint64_t value, int min_digits = 1)
    {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < 24);
        for (; count < min_digits; ++count)
            digits[count] = '0';
        while (count > 0)
            push(digits[--count]);
    }
    // JSON string content: bytes outside ASCII become '?', so that no cut can leave broken UTF-8.
    void escaped(std::string_view text)
    {
        static constexpr char hex[] = "0123456789abcdef";
        for (char c : text) {
            auto const byte = static_cast<unsigned char>(c);
            if (byte == '"' || byte == '\\') {
                push('\\');
                push(c);
            } else if (byte < 0x20) {
                append("\\u00");
                push(hex[byte >> 4]);
                push(hex[byte & 0xF]);
            } else {
                push(byte < 0x80 ? c : '?');
            }
        }
    }
    char const* data() const { return m_text; }
    std::size_t size() const { return m_length; }

private:
    char m_text[capacity];
    std::size_t m_length = 0;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian), by plain arithmetic.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    auto const day_of_era = static_cast<unsigned>(days - era * 146097);
    unsigned const year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    unsigned const day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    unsigned const shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

void append_timestamp(Line& line)
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    long const offset = last_utc_offset_seconds();
    std::int64_t const local = static_cast<std::int64_t>(now.tv_sec) + offset;
    std::int64_t days = local / 86400;
    std::int64_t second_of_day = local % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    line.number(static_cast<std::uint64_t>(year < 0 ? 0 : year), 4);
    line.push('-');
    line.number(month, 2);
    line.push('-');
    line.number(day, 2);
    line.push('T');
    line.number(static_cast<std::uint64_t>(second_of_day / 3600), 2);
    line.push(':');
    line.number(static_cast<std::uint64_t>(second_of_day / 60 % 60), 2);
    line.push(':');
    line.number(static_cast<std::uint64_t>(second_of_day % 60), 2);
    line.push('.');
    line.number(static_cast<std::uint64_t>(now.tv_nsec / 1000), 6);
    line.push(offset < 0 ? '-' : '+');
    long const offset_minutes = (offset < 0 ? -offset : offset) / 60;
    line.number(static_cast<std::uint64_t>(offset_minutes / 60), 2);
    line.push(':');
    line.number(static_cast<std::uint64_t>(offset_minutes % 60), 2);
}

} // namespace

void publish_log_file(std::filesystem::path const& file)
{
    g_log_file.set(file.native());
}

void publish_execution_id(std::optional<std::string_view> id)
{
    if (!id) {
        g_execution_id.set("null");
        return;
    }
    std::string value;
    append_json_string(value, *id);
    g_execution_id.set(value.size() < 512 ? std::string_view(value) : std::string_view("null"));
}

void prepare_crash_record()
{
    auto const id = uuid_v4();
    std::memcpy(g_record_id, id.c_str(), id.size() + 1 < sizeof g_record_id ? id.size() + 1 : 0);
}

void write_crash_record(std::string_view thread_name, std::string_view description, std::source_location caller)
{
    char const* file = g_log_file.get();
    if (file[0] == '\0')
        return;
    char const* execution_id = g_execution_id.get();
    Line line;
    line.append("{\"id\":\"");
    line.append(g_record_id);
    line.append("\",\"rpaExecutionId\":");
    line.append(execution_id[0] != '\0' ? execution_id : "null");
    line.append(",\"timestamp\":\"");
    append_timestamp(line);
    line.append("\",\"level\":\"ERROR\",\"loggerName\":\"");
    line.append(host_mode() ? "nativeMessaging-host" : "logs");
    line.append("\",\"processId\":");
    line.number(static_cast<std::uint64_t>(::getpid()));
    line.append(",\"fileName\":\"");
    line.escaped(caller.file_name());
    line.append("\",\"line\":");
    line.number(caller.line());
    line.append(",\"message\":\"Panic in thread '");
    line.escaped(thread_name);
    line.append("': ");
    // Room for the end of the line is kept whatever the description's length.
    std::size_t const room = Line::capacity - line.size() > 64 ? Line::capacity - line.size() - 64 : 0;
    line.escaped(description.substr(0, room / 6));
    line.append("\"}\n");

    int const fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    ssize_t written = 0;
    do {
        written = ::write(fd, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    ::close(fd);
}

void reset_crash_record_for_tests()
{
    g_log_file.set("");
    g_execution_id.set("null");
}

} // namespace larkspire::logs
