#include "base/random.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <sodium.h>

namespace larkspire {

namespace {

void ensure_sodium()
{
    // sodium_init is thread-safe and idempotent; it fails only without a usable random source.
    static bool const ready = sodium_init() >= 0;
    if (!ready)
        std::abort();
}

std::array<std::uint8_t, 16> uuid_bytes()
{
    std::array<std::uint8_t, 16> bytes;
    random_bytes(std::as_writable_bytes(std::span(bytes)));
    bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80; // variant 1
    return bytes;
}

std::string to_hex(std::array<std::uint8_t, 16> const& bytes, bool hyphens)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10))
            text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

} // namespace

void random_bytes(std::span<std::byte> buffer)
{
    ensure_sodium();
    randombytes_buf(buffer.data(), buffer.size());
}

std::string uuid_v4()
{
    return to_hex(uuid_bytes(), true);
}

std::string uuid_v4_simple()
{
    return to_hex(uuid_bytes(), false);
}

} // namespace larkspire
