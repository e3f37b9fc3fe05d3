#include "log_upload/upload_file.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"

namespace larkspire::logs {

constexpr auto json_record(json::Tag<LogEntry>)
{
    return json::record<LogEntry>("LogEntry", json::required("id", &LogEntry::id),
        json::optional("rpaExecutionId", &LogEntry::rpa_execution_id),
        json::required("timestamp", &LogEntry::timestamp), json::required("level", &LogEntry::level),
        json::required("loggerName", &LogEntry::logger_name), json::optional("processId", &LogEntry::process_id),
        json::required("fileName", &LogEntry::file_name), json::required("line", &LogEntry::line),
        json::required("message", &LogEntry::message));
}

} // namespace larkspire::logs

namespace larkspire::log_upload {

namespace {

std::string_view trimmed(std::string_view text)
{
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto const first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Splits at line feeds; a last piece without one counts as a line unless it is empty.
template <typename Visit> void for_each_line(std::string_view text, Visit visit)
{
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (!visit(line))
            return;
        if (end == std::string_view::npos)
            return;
        text.remove_prefix(end + 1);
    }
}

} // namespace

Result<logs::LogEntry> read_log_entry(std::string_view line)
{
    return json::read_text<logs::LogEntry>(line);
}

std::vector<std::string> first_lines(std::string_view text, std::size_t budget)
{
    std::vector<std::string> lines;
    std::size_t used = 0;
    for_each_line(text, [&](std::string_view line) {
        if (used + line.size() + 1 > budget)
            return false;
        used += line.size() + 1;
        lines.emplace_back(line);
        return true;
    });
    return lines;
}

FileBatch read_file_batch(std::filesystem::path const& file, std::optional<std::size_t> cap)
{
    FileBatch batch;
    std::array<char, 8192> buffer {};
    std::ifstream input;
    input.rdbuf()->pubsetbuf(buffer.data(), buffer.size());
    input.open(file, std::ios::binary);
    if (!input)
        return batch;
    for (std::string line; std::getline(input, line);) {
        if (!is_valid_utf8(line))
            continue;
        auto const text = trimmed(line);
        if (text.empty())
            continue;
        if (cap && !batch.entries.empty() && batch.bytes + text.size() > *cap) {
            batch.stopped_early = true;
            break;
        }
        auto entry = read_log_entry(text);
        if (!entry)
            continue;
        batch.entries.push_back(std::move(*entry));
        batch.bytes += text.size();
    }
    return batch;
}

void cut_to_first_lines(std::filesystem::path const& file)
{
    // Only the front can be kept: reading one byte beyond the budget tells a line that ends there from one cut.
    std::string front(kept_after_cut + 1, '\0');
    std::ifstream input(file, std::ios::binary);
    if (!input.is_open())
        return;
    input.read(front.data(), static_cast<std::streamsize>(front.size()));
    front.resize(static_cast<std::size_t>(input.gcount()));
    bool const whole = input.eof();
    if (!whole) {
        auto const last_end = front.rfind('\n');
        front.resize(last_end == std::string::npos ? 0 : last_end + 1);
    }
    write_lines(file, first_lines(front, kept_after_cut));
}

void write_lines(std::filesystem::path const& file, std::span<std::string const> lines)
{
    if (lines.empty()) {
        std::error_code error;
        if (!std::filesystem::remove(file, error) && error)
            fmt::print(stderr, "Failed to update {}: {}\n", file.string(), error.message());
        return;
    }
    std::string text;
    for (auto const& line : lines)
        text.append(line).push_back('\n');
    if (auto written = write_file_atomically(file, text); !written)
        fmt::print(stderr, "Failed to update {}: {}\n", file.string(), written.error().message);
}

void remove_sent_lines(std::filesystem::path const& file, std::set<std::string, std::less<>> const& sent)
{
    // The file was cut to size_limit at most when this run began, and only this process's upload writes it.
    auto text = read_regular_file(file, 2 * size_limit);
    if (!text) {
        fmt::print(stderr, "Failed to update {}: {}\n", file.string(), text.error().message);
        return;
    }
    if (!*text)
        return;
    std::vector<std::string> kept;
    for_each_line(**text, [&](std::string_view line) {
        auto const entry = read_log_entry(trimmed(line));
        if (entry && !sent.contains(entry->id))
            kept.emplace_back(line);
        return true;
    });
    write_lines(file, kept);
}

} // namespace larkspire::log_upload
