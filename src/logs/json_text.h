// UTF-8 repair and JSON string escaping for log lines: whatever bytes a message holds, its line stays valid JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire::logs {

// The text with every invalid UTF-8 sequence (each maximal invalid subpart) replaced by U+FFFD. Valid text comes
// back unchanged, without a copy.
std::string valid_utf8(std::string text);

// The largest length of at most `limit` bytes at which valid UTF-8 `text` can be cut without splitting a character.
std::size_t character_boundary(std::string_view text, std::size_t limit);

// Appends `text` as a JSON string, quotes included: '"', '\' and control characters escaped, everything else left
// as UTF-8; an invalid UTF-8 sequence is written as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

} // namespace larkspire::logs
