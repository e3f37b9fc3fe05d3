#include "base/encoding.h"

#include <fmt/format.h>
#include <sodium.h>

namespace larkspire {

namespace {

constexpr char upper_hex[] = "0123456789ABCDEF";

bool is_unreserved(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
        || c == '_' || c == '~';
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string invalid_character(char c, std::size_t offset)
{
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f)
        return fmt::format("invalid character '{}' at offset {}", c, offset);
    return fmt::format("invalid byte 0x{:02x} at offset {}", byte, offset);
}

int sodium_variant(Base64 variant)
{
    switch (variant) {
    case Base64::Standard:
        return sodium_base64_VARIANT_ORIGINAL;
    case Base64::StandardNoPadding:
        return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64::UrlSafe:
        return sodium_base64_VARIANT_URLSAFE;
    case Base64::UrlSafeNoPadding:
        return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    }
    return sodium_base64_VARIANT_ORIGINAL;
}

bool is_padded(Base64 variant)
{
    return variant == Base64::Standard || variant == Base64::UrlSafe;
}

bool in_alphabet(char c, Base64 variant)
{
    bool const url_safe = variant == Base64::UrlSafe || variant == Base64::UrlSafeNoPadding;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return url_safe ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

// libsodium only says that decoding failed; this names the first fault, in the order a reader would see it.
std::string base64_fault(std::string_view text, Base64 variant)
{
    std::size_t const data_end = text.find('=') == std::string_view::npos ? text.size() : text.find('=');
    for (std::size_t i = 0; i < data_end; ++i) {
        if (!in_alphabet(text[i], variant))
            return invalid_character(text[i], i);
    }
    for (std::size_t i = data_end; i < text.size(); ++i) {
        if (text[i] != '=')
            return in_alphabet(text[i], variant) ? "invalid padding" : invalid_character(text[i], i);
    }
    std::size_t const padding = text.size() - data_end;
    if (!is_padded(variant)) {
        if (padding != 0)
            return "invalid padding";
        if (text.size() % 4 == 1)
            return "invalid length";
    } else {
        if (text.size() % 4 != 0)
            return padding == 0 && data_end % 4 != 1 ? "missing padding" : "invalid length";
        if (padding > 2 || (data_end % 4) + padding != 4)
            return "invalid padding";
    }
    return "invalid trailing bits";
}

} // namespace

std::string percent_encode(std::string_view text, std::string_view also_keep)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (is_unreserved(c) || also_keep.find(c) != std::string_view::npos) {
            out += c;
        } else {
            auto byte = static_cast<unsigned char>(c);
            out += '%';
            out += upper_hex[byte >> 4];
            out += upper_hex[byte & 0x0f];
        }
    }
    return out;
}

Result<std::string> percent_decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        int const high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
        int const low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
        if (high < 0 || low < 0)
            return error_text(fmt::format("invalid escape at offset {}", i));
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string base64_encode(std::span<std::byte const> bytes, Base64 variant)
{
    int const sodium = sodium_variant(variant);
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium), '\0');
    sodium_bin2base64(
        out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(), sodium);
    out.pop_back(); // libsodium writes a terminating zero.
    return out;
}

std::string base64_encode(std::string_view bytes, Base64 variant)
{
    return base64_encode(std::as_bytes(std::span(bytes)), variant);
}

Result<std::string> base64_decode(std::string_view text, Base64 variant)
{
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Without an ignore list and an end pointer, libsodium refuses white space, other characters, wrong padding
    // and set trailing bits, and requires the whole text to be consumed.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, nullptr, sodium_variant(variant))
        != 0)
        return error_text(base64_fault(text, variant));
    out.resize(length);
    return out;
}

std::string hex_encode(std::span<std::byte const> bytes)
{
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size());
    out.pop_back();
    return out;
}

std::string hex_encode(std::string_view bytes)
{
    return hex_encode(std::as_bytes(std::span(bytes)));
}

Result<std::string> hex_decode(std::string_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (hex_value(text[i]) < 0)
            return error_text(invalid_character(text[i], i));
    }
    if (text.size() % 2 != 0)
        return error_text("odd number of hex digits");
    std::string out(text.size() / 2, '\0');
    std::size_t length = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
            &length, nullptr)
        != 0)
        return error_text("invalid hex");
    out.resize(length);
    return out;
}

} // namespace larkspire
