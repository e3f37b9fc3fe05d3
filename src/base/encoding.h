// Byte-to-text encodings: percent-encoding (RFC 3986), Base64 (RFC 4648) and hex. Decoders are strict: they
// accept only what the matching encoder writes (Base64 and hex also accept no white space), and an Error's
// message describes the fault without a "Failed to" prefix ("invalid padding"), for callers to quote.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire {

// Keeps the unreserved characters (ASCII letters, digits, "-", ".", "_", "~") and the bytes in `also_keep`;
// every other byte becomes "%" and two upper-case hex digits. With no extra characters the result is safe as
// one path segment or query value.
std::string percent_encode(std::string_view text, std::string_view also_keep = {});
// Turns each "%XY" (hex digits of either case) into its byte; other characters stay, "+" included. A "%" not
// followed by two hex digits is an error. The result is bytes, not necessarily UTF-8.
Result<std::string> percent_decode(std::string_view text);

enum class Base64 {
    Standard,          // "+" and "/", "=" padding to a multiple of four characters
    StandardNoPadding, // "+" and "/", no "="
    UrlSafe,           // "-" and "_", "=" padding
    UrlSafeNoPadding,  // "-" and "_", no "=" (as in PKCE and JWTs)
};

std::string base64_encode(std::span<std::byte const> bytes, Base64 = Base64::Standard);
std::string base64_encode(std::string_view bytes, Base64 = Base64::Standard);
// Refuses characters outside the alphabet (white space included), padding other than the encoder's, and a
// last character whose unused bits are not zero. The empty text decodes to no bytes.
Result<std::string> base64_decode(std::string_view text, Base64 = Base64::Standard);

// Lower-case, two digits per byte.
std::string hex_encode(std::span<std::byte const> bytes);
std::string hex_encode(std::string_view bytes);
// Digits of either case, an even number of them, nothing else.
Result<std::string> hex_decode(std::string_view text);

} // namespace larkspire
