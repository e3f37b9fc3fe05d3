// JSON string escaping for log lines: whatever bytes a message holds, its line stays valid JSON.
#pragma once

#include <string>
#include <string_view>

namespace larkspire::logs {

// Appends `text` as a JSON string, quotes included: '"', '\' and control characters escaped, everything else left
// as UTF-8; each maximal invalid UTF-8 subpart is written as U+FFFD. It writes into the caller's buffer so that a
// log line is built in one string, without a JSON value for each field.
void append_json_string(std::string& out, std::string_view text);

} // namespace larkspire::logs
