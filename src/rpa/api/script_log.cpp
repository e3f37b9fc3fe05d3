#include "rpa/api/script_log.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logs/log.h"
#include "logs/throttle.h"
#include "rpa/api/arguments.h"
#include "rpa/engine/context.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::rpa::api {

namespace {

constexpr std::string_view script_target = "script";
constexpr std::string_view unknown_location = "(unknown)";

logs::Level level_of(LogLevel level)
{
    switch (level) {
    case LogLevel::Debug:
        return logs::Level::Debug;
    case LogLevel::Info:
        return logs::Level::Info;
    case LogLevel::Warning:
        return logs::Level::Warning;
    case LogLevel::Error:
        return logs::Level::Error;
    }
    return logs::Level::Info;
}

double seconds_of(std::chrono::nanoseconds duration)
{
    auto const whole = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return static_cast<double>(whole.count()) + static_cast<double>((duration - whole).count()) / 1e9;
}

void write_script_line(
    logs::Level level, std::optional<std::string> const& file, std::optional<std::uint32_t> line, std::string text)
{
    if (!logs::enabled(level, script_target))
        return;
    std::string_view const shown = file ? std::string_view(*file) : unknown_location;
    logs::write(level, script_target, logs::Location { shown, line.value_or(0) }, std::move(text));
}

void write_script_line(logs::Level level, std::optional<ScriptLocation> const& where, std::string text)
{
    write_script_line(level, where ? std::optional(where->file) : std::nullopt,
        where ? std::optional(where->line) : std::nullopt, std::move(text));
}

std::string repeat_summary(logs::DeduplicatedEntry const& entry)
{
    return fmt::format("{} - repeated {} more times between {} and {}", entry.message, entry.hidden, entry.first_time,
        entry.last_time);
}

std::string hidden_notice(std::string_view text, std::chrono::nanoseconds suppression)
{
    return fmt::format(
        "{} - these messages are hidden for the next {} seconds", text, json::shortest_double(seconds_of(suppression)));
}

// One call of logDeduplicated, as the table sees it.
struct Occurrence {
    std::string table_key;            // "{location}\n{key}"
    std::string_view location_prefix; // "{location}\n", the start of every key of this script line
    logs::Level level;
    std::string const& text;
    std::optional<ScriptLocation> const& where;
    std::chrono::nanoseconds suppression;
    std::uint64_t initial;
    std::chrono::steady_clock::time_point now;
    std::string const& now_text;
};

struct TableChange {
    std::vector<std::string> lines; // At the call's level and script line.
    std::optional<logs::DeduplicatedEntry> evicted;
};

void store_fresh(DeduplicatedTable& table, Occurrence const& call, std::uint64_t remaining)
{
    table.entries[call.table_key] = logs::DeduplicatedEntry {
        .level = call.level,
        .message = call.text,
        .first_time = call.now_text,
        .last_time = call.now_text,
        .file = call.where ? std::optional(call.where->file) : std::nullopt,
        .line = call.where ? std::optional(call.where->line) : std::nullopt,
        .period_start = call.now,
        .last_seen = call.now,
        .hide_period = std::chrono::duration_cast<std::chrono::milliseconds>(call.suppression),
        .hidden = 0,
    };
    table.remaining[call.table_key] = remaining;
}

// Forgets the least recently seen entry of the call's script line once it has more than the limit; never the
// entry the call just wrote.
std::optional<logs::DeduplicatedEntry> evict(DeduplicatedTable& table, Occurrence const& call)
{
    std::size_t count = 0;
    auto oldest = table.entries.end();
    for (auto it = table.entries.lower_bound(std::string(call.location_prefix));
         it != table.entries.end() && it->first.starts_with(call.location_prefix); ++it) {
        ++count;
        if (it->first != call.table_key
            && (oldest == table.entries.end() || it->second.last_seen < oldest->second.last_seen))
            oldest = it;
    }
    if (count <= max_entries_per_location || oldest == table.entries.end())
        return std::nullopt;
    table.remaining.erase(oldest->first);
    return std::move(table.entries.extract(oldest).mapped());
}

TableChange change_table(DeduplicatedTable& table, Occurrence const& call)
{
    TableChange change;
    auto const found = table.entries.find(call.table_key);
    auto const remaining = table.remaining.find(call.table_key);
    if (found == table.entries.end()) {
        change.lines.push_back(call.initial > 0 ? call.text : hidden_notice(call.text, call.suppression));
        store_fresh(table, call, call.initial);
    } else if (auto const left = remaining == table.remaining.end() ? 0 : remaining->second; left > 0) {
        change.lines.push_back(left - 1 > 0 ? call.text : hidden_notice(call.text, call.suppression));
        store_fresh(table, call, left - 1);
    } else if (call.now - found->second.period_start < call.suppression) {
        auto& entry = found->second;
        entry.message = call.text;
        entry.last_seen = call.now;
        entry.last_time = call.now_text;
        ++entry.hidden;
        return change;
    } else {
        bool const summarised = found->second.hidden > 0;
        if (summarised)
            change.lines.push_back(repeat_summary(found->second));
        if (!summarised || found->second.message != call.text)
            change.lines.push_back(hidden_notice(call.text, call.suppression));
        store_fresh(table, call, 0);
    }
    change.evicted = evict(table, call);
    // The summaries thread forgets entries without telling; drop their counts once they pile up.
    if (table.remaining.size() > 2 * table.entries.size() + 64)
        std::erase_if(table.remaining, [&](auto const& item) { return !table.entries.contains(item.first); });
    return change;
}

} // namespace

CallResult log_line(HostCall const& call)
{
    auto const level = TRY(level_argument(call));
    auto text = TRY(string_argument(call, 1));
    auto const stack = TRY(optional_string_argument(call, 2));
    write_script_line(level_of(level), script_location(stack), std::move(text));
    return std::nullopt;
}

CallResult script_now(RpaContext& context)
{
    return Json(seconds_of(context.clock().elapsed()));
}

CallResult log_deduplicated(RpaContext& context, HostCall const& call)
{
    auto const level = TRY(level_argument(call));
    auto const text = TRY(string_argument(call, 1));
    auto const options = TRY(options_argument<DeduplicatedOptions>(call, 2));
    auto const stack = TRY(optional_string_argument(call, 3));
    auto const suppression = TRY(seconds_argument("log.deduplicated", options.max_suppress_seconds.value_or(300)));
    std::uint64_t const initial = !options.initial_log_count ? 2
        : *options.initial_log_count > 0                     ? *options.initial_log_count - 1
                                                             : 0;

    auto const where = script_location(stack);
    std::string const location
        = where ? fmt::format("{}:{}\n", where->file, where->line) : fmt::format("{}\n", unknown_location);
    auto const& time = context.clock().time();
    std::string const now_text = logs::time_of_day(time.system_now());
    Occurrence const occurrence {
        .table_key = location + options.key.value_or(text),
        .location_prefix = location,
        .level = level_of(level),
        .text = text,
        .where = where,
        .suppression = suppression,
        .initial = initial,
        .now = time.steady_now(),
        .now_text = now_text,
    };

    TableChange change;
    {
        auto& table = context.deduplicated_log();
        std::lock_guard lock(table.mutex);
        change = change_table(table, occurrence);
    }
    if (change.evicted && change.evicted->hidden > 0) {
        auto& evicted = *change.evicted;
        write_script_line(evicted.level, evicted.file, evicted.line, repeat_summary(evicted));
    }
    for (auto& line : change.lines)
        write_script_line(occurrence.level, where, std::move(line));
    return std::nullopt;
}

void end_deduplicated_log(RpaContext& context)
{
    logs::DeduplicatedLog entries;
    {
        auto& table = context.deduplicated_log();
        std::lock_guard lock(table.mutex);
        entries.swap(table.entries);
        table.remaining.clear();
    }
    for (auto& [key, entry] : entries) {
        if (entry.hidden > 0)
            write_script_line(entry.level, entry.file, entry.line, repeat_summary(entry));
    }
}

void RunningScriptLogs::visit_running(std::function<void(std::mutex&, logs::DeduplicatedLog&)> const& visit)
{
    if (auto const running = m_thread.running()) {
        auto& table = running->deduplicated_log();
        visit(table.mutex, table.entries);
    }
}

} // namespace larkspire::rpa::api
