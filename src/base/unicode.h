// Unicode text operations that the standard library lacks, on ICU: full case mapping (one character may become
// several, as "ẞ" and "İ" do), UTF-16 for the input that speaks it, and the count of scalar values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace larkspire {

// Lower case by the full Unicode rules, in no particular language's tailoring. Ill-formed UTF-8 is replaced
// by U+FFFD first.
std::string lower_case(std::string_view utf8);
// The UTF-16 units of the text (ill-formed UTF-8 as U+FFFD).
std::u16string to_utf16(std::string_view utf8);
// The number of Unicode scalar values (each ill-formed sequence counts as one).
std::size_t scalar_count(std::string_view utf8);
// Whether the code point has the Unicode Uppercase property.
bool is_upper_case(char32_t);

} // namespace larkspire
