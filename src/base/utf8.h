// UTF-8 checks for text that comes from outside (files, processes, peers) and must be shown or logged as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire {

bool is_valid_utf8(std::string_view bytes);

// The bytes with every ill-formed sequence replaced by U+FFFD: each maximal subpart of an ill-formed sequence
// (the longest start of a well-formed sequence, or else one byte) gives one U+FFFD, as the Unicode standard
// recommends and browsers do. Surrogates (ED A0..BF) and overlong forms are ill-formed.
std::string to_utf8_lossy(std::string_view bytes);

// The longest start of the text that has at most max_bytes bytes and does not end inside a character. For
// text that is not valid UTF-8 it never cuts between a lead byte and its continuation bytes.
std::string_view cut_utf8(std::string_view text, std::size_t max_bytes);

} // namespace larkspire
