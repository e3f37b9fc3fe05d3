#include "base/utf8.h"

namespace larkspire {

namespace {

constexpr std::string_view replacement = "\xef\xbf\xbd";

bool is_continuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// The length of the well-formed sequence at the start of the bytes, or 0 when there is none; then *subpart is
// the length of the maximal subpart to replace (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t* subpart)
{
    auto const lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char second_min = 0x80;
    unsigned char second_max = 0xbf;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            second_min = 0xa0; // Overlong below U+0800.
        if (lead == 0xed)
            second_max = 0x9f; // Surrogates.
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            second_min = 0x90; // Overlong below U+10000.
        if (lead == 0xf4)
            second_max = 0x8f; // Above U+10FFFF.
    } else {
        *subpart = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size()) {
            *subpart = i;
            return 0;
        }
        auto const byte = static_cast<unsigned char>(bytes[i]);
        bool const fits = i == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
        if (!fits) {
            *subpart = i;
            return 0;
        }
    }
    return length;
}

} // namespace

bool is_valid_utf8(std::string_view bytes)
{
    std::size_t subpart = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t const length = sequence_length(bytes.substr(i), &subpart);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t subpart = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t const length = sequence_length(bytes.substr(i), &subpart);
        if (length == 0) {
            out += replacement;
            i += subpart;
        } else {
            out.append(bytes.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string_view cut_utf8(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    // Find the lead byte of the character that the cut would split: at most three continuation bytes back.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && is_continuation(static_cast<unsigned char>(text[lead])))
        --lead;
    auto const byte = static_cast<unsigned char>(text[lead]);
    std::size_t const length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
    // Continuation bytes that no lead byte claims belong to no character and may be cut anywhere.
    if (is_continuation(byte) || lead + length <= max_bytes)
        return text.substr(0, max_bytes);
    return text.substr(0, lead);
}

} // namespace larkspire
