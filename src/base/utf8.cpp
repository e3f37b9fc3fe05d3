#include "base/utf8.h"

#include <utility>

namespace larkspire {

namespace {

bool is_continuation(unsigned char byte)
{
    return (byte & 0xc0) == 0x80;
}

// Where the run of ASCII bytes from `at` ends: most texts are mostly such runs, and they need no decoding.
std::size_t ascii_end(std::string_view bytes, std::size_t at)
{
    while (at < bytes.size() && static_cast<unsigned char>(bytes[at]) < 0x80)
        ++at;
    return at;
}

// Where the first ill-formed sequence starts; npos when there is none.
std::size_t first_ill_formed(std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        i = ascii_end(bytes, i);
        if (i == bytes.size())
            break;
        auto const step = next_utf8_character(bytes.substr(i));
        if (!step.valid)
            return i;
        i += step.length;
    }
    return std::string_view::npos;
}

void append_lossy(std::string& out, std::string_view bytes)
{
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t const plain = ascii_end(bytes, i);
        out.append(bytes.substr(i, plain - i));
        i = plain;
        if (i == bytes.size())
            break;
        auto const step = next_utf8_character(bytes.substr(i));
        if (step.valid)
            out.append(bytes.substr(i, step.length));
        else
            out += replacement_character;
        i += step.length;
    }
}

} // namespace

Utf8Step next_utf8_character(std::string_view bytes)
{
    auto const lead = static_cast<unsigned char>(bytes[0]);
    if (lead < 0x80)
        return { 1, true };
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
        return { 1, false };
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= bytes.size())
            return { i, false };
        auto const byte = static_cast<unsigned char>(bytes[i]);
        bool const fits = i == 1 ? byte >= second_min && byte <= second_max : is_continuation(byte);
        if (!fits)
            return { i, false };
    }
    return { length, true };
}

bool is_valid_utf8(std::string_view bytes)
{
    return first_ill_formed(bytes) == std::string_view::npos;
}

std::string to_utf8_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    append_lossy(out, bytes);
    return out;
}

std::string to_utf8_lossy(std::string&& bytes)
{
    std::size_t const at = first_ill_formed(bytes);
    if (at == std::string_view::npos)
        return std::move(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    out.append(bytes, 0, at);
    append_lossy(out, std::string_view(bytes).substr(at));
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
