#include "logs/json_text.h"

#include <fmt/format.h>

namespace larkspire::logs {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

struct Utf8Step {
    std::size_t length; // Of the valid character, or of the maximal invalid subpart (at least 1).
    bool valid;
};

// One character at `at`, checked against the well-formed byte sequences of the Unicode standard: no overlong
// forms, no surrogates, nothing above U+10FFFF.
Utf8Step next_character(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t index) { return static_cast<unsigned char>(text[index]); };
    unsigned const lead = byte(at);
    if (lead < 0x80)
        return { 1, true };
    std::size_t continuations = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuations = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuations = 2;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuations = 3;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return { 1, false };
    }
    std::size_t length = 1;
    for (std::size_t i = 0; i < continuations; ++i, ++length) {
        if (at + length >= text.size())
            return { length, false };
        unsigned const next = byte(at + length);
        if (next < low || next > high)
            return { length, false };
        low = 0x80;
        high = 0xBF;
    }
    return { length, true };
}

std::size_t first_invalid(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        auto const step = next_character(text, at);
        if (!step.valid)
            return at;
        at += step.length;
    }
    return std::string_view::npos;
}

bool is_plain(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

} // namespace

std::string valid_utf8(std::string text)
{
    std::size_t at = first_invalid(text);
    if (at == std::string_view::npos)
        return text;
    std::string repaired(text, 0, at);
    repaired.reserve(text.size() + 16);
    while (at < text.size()) {
        auto const step = next_character(text, at);
        if (step.valid)
            repaired.append(text, at, step.length);
        else
            repaired.append(replacement_character);
        at += step.length;
    }
    return repaired;
}

std::size_t character_boundary(std::string_view text, std::size_t limit)
{
    if (limit >= text.size())
        return text.size();
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80)
        --limit;
    return limit;
}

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
            auto const step = next_character(text, at);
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
