// The quoted form in which diagnostics show a text: in double quotes, with \" \\ \n \r \t \0 escaped and other
// control characters (below U+0020, and U+007F) written as \u{1b}; every other byte, UTF-8 included, as it is.
// The record reader's descriptions (string "abc") and the masking of secrets in logs use this form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire {

std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);
// The length in bytes of debug_quoted(text), without making it.
std::size_t debug_quoted_size(std::string_view text);

} // namespace larkspire
