#include "base/debug_text.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

namespace larkspire {

std::string debug_quoted(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 2);
    append_debug_quoted(out, text);
    return out;
}

namespace {

bool plain(char c)
{
    auto const byte = static_cast<unsigned char>(c);
    return byte >= 0x20 && byte != 0x7f && c != '"' && c != '\\';
}

} // namespace

void append_debug_quoted(std::string& out, std::string_view text)
{
    out += '"';
    std::size_t at = 0;
    while (at < text.size()) {
        // Runs that need no escape go in whole: a long text (a clipboard of a megabyte) is mostly such runs.
        std::size_t run = at;
        while (run < text.size() && plain(text[run]))
            ++run;
        out.append(text, at, run - at);
        if (run == text.size())
            break;
        char const c = text[run];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<unsigned char>(c));
        }
        at = run + 1;
    }
    out += '"';
}

namespace {

// What escaping adds for one byte: a backslash before a letter, or \u{f} or \u{1b} in place of the byte.
std::size_t escape_extra(unsigned char byte)
{
    switch (byte) {
    case '"':
    case '\\':
    case '\n':
    case '\r':
    case '\t':
    case '\0':
        return 1;
    default:
        return byte < 0x20 || byte == 0x7f ? (byte < 0x10 ? 4 : 5) : 0;
    }
}

constexpr std::uint64_t ones = 0x0101010101010101;
constexpr std::uint64_t highs = 0x8080808080808080;

// Whether a byte of the word may need an escape (below 0x20, '"', '\\' or 0x7f); never false when one does.
bool may_escape(std::uint64_t word)
{
    auto const zero_byte = [](std::uint64_t value) { return (value - ones) & ~value & highs; };
    return ((word - ones * 0x20) & ~word & highs) | zero_byte(word ^ (ones * '"')) | zero_byte(word ^ (ones * '\\'))
        | zero_byte(word ^ (ones * 0x7f));
}

} // namespace

std::size_t debug_quoted_size(std::string_view text)
{
    // Eight bytes at a time: most words of a long text have nothing to escape.
    std::size_t size = text.size() + 2;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, 8);
        if (!may_escape(word))
            continue;
        for (std::size_t index = at; index < at + 8; ++index)
            size += escape_extra(static_cast<unsigned char>(text[index]));
    }
    for (; at < text.size(); ++at)
        size += escape_extra(static_cast<unsigned char>(text[at]));
    return size;
}

} // namespace larkspire
