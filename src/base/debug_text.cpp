#include "base/debug_text.h"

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

std::size_t debug_quoted_size(std::string_view text)
{
    // A count the compiler can vectorise first: most long texts have nothing to escape.
    std::size_t escaped = 0;
    for (char const c : text)
        escaped += plain(c) ? 0 : 1;
    std::size_t size = text.size() + 2;
    if (escaped == 0)
        return size;
    for (char const c : text) {
        if (plain(c))
            continue;
        switch (c) {
        case '"':
        case '\\':
        case '\n':
        case '\r':
        case '\t':
        case '\0':
            size += 1;
            break;
        default:
            size += static_cast<unsigned char>(c) < 0x10 ? 4 : 5; // \u{f} or \u{1b} in place of the byte.
        }
    }
    return size;
}

} // namespace larkspire
