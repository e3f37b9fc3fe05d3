#include "logs/json_text.h"

#include <array>

#include <fmt/format.h>

#include "base/utf8.h"

namespace larkspire::logs {

namespace {

constexpr auto plain_bytes = [] {
    std::array<bool, 256> plain {};
    for (int byte = 0x20; byte < 0x80; ++byte)
        plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

bool is_plain(unsigned char byte)
{
    return plain_bytes[byte];
}

} // namespace

void append_json_string(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t plain_end = at;
        while (plain_end < text.size() && is_plain(static_cast<unsigned char>(text[plain_end])))
            ++plain_end;
        out.append(text.substr(at, plain_end - at));
        at = plain_end;
        if (at == text.size())
            break;
        unsigned char const byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            auto const step = next_utf8_character(text.substr(at));
            out.append(step.valid ? text.substr(at, step.length) : replacement_character);
            at += step.length;
            continue;
        }
        switch (byte) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
            break;
        }
        ++at;
    }
    out.push_back('"');
}

} // namespace larkspire::logs
