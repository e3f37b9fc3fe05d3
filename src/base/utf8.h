// UTF-8 checks for text that comes from outside (files, processes, peers) and must be shown or logged as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire {

inline constexpr std::string_view replacement_character = "\xef\xbf\xbd"; // U+FFFD

struct Utf8Step {
    std::size_t length; // Of the well-formed character, or else of the maximal subpart to replace (at least 1).
    bool valid;
};

// The character at the start of non-empty bytes. Surrogates (ED A0..BF), overlong forms and anything above
// U+10FFFF are ill-formed; the maximal subpart is the longest start of a well-formed sequence, or else one byte.
Utf8Step next_utf8_character(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The bytes with each maximal subpart of an ill-formed sequence replaced by one U+FFFD, as the Unicode standard
// recommends and browsers do. Text that is already valid comes back from the second form without a copy.
std::string to_utf8_lossy(std::string_view bytes);
std::string to_utf8_lossy(std::string&& bytes);

// The longest start of the text that has at most max_bytes bytes and does not end inside a character. For
// text that is not valid UTF-8 it never cuts between a lead byte and its continuation bytes.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

} // namespace larkspire
