// The log pipeline behind the facade: the filter, and the making of a LogEntry (masked, cut, stamped) that goes to
// logs.jsonl, or to memory while an execution runs. Any thread may call; nothing here fails towards its caller.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "logs/log.h"
#include "logs/log_state.h"

namespace larkspire::logs {

struct Record {
    Level level;
    std::string_view target;
    Location location;
    std::string message;
};

constexpr std::size_t max_message_bytes = 10240;

// The record filter: errors and warnings always; lower levels only for the program's own targets ("larkspire_app_lib"
// and what starts with it) and the targets "rpa" and "script".
bool filter(Level, std::string_view target);

// The output of the agent's records: the logger name is the target without "larkspire_app_lib::", then format_entry.
void app_log_target(Record);

// Makes the entry and stores it: masked with the current secrets, cut to max_message_bytes, counted towards the
// next upload; to the in-memory log while an execution runs, else appended to logs.jsonl.
void format_entry(Record, std::string_view logger_name);

// format_entry of a message of `size` bytes whose beginning the record holds (see logs::write_long); `whole`
// makes the whole message when masking needs it.
void format_long_entry(
    Record, std::string_view logger_name, std::size_t size, std::function<std::string()> const& whole);

// The target without "larkspire_app_lib::".
std::string_view app_logger_name(std::string_view target);

// Every occurrence of each secret, in list order and scanning left to right, replaced by "***". Byte-exact;
// empty entries are skipped.
std::string redact(std::string text, LogSecrets const&);

// A text longer than max_message_bytes keeps its longest prefix that ends on a character boundary and leaves room
// for "... [message truncated, original size: {} bytes]", which is appended. `text` must be valid UTF-8.
std::string cut_message(std::string text);

} // namespace larkspire::logs
