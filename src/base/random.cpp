#include "base/random.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

// Fast key erasure: each block of the key stream begins with the next block's key, which is wiped from the
// block once taken, so that the state never reveals ids already given out. A child made by fork draws a new
// seed before its first id instead of repeating its parent's.
class ThreadGenerator {
public:
    void fill(std::span<std::uint8_t> out)
    {
        if (m_generation != g_fork_generation.load(std::memory_order_relaxed) || m_used + out.size() > m_block.size())
            refill();
        std::memcpy(out.data(), m_block.data() + m_used, out.size());
        sodium_memzero(m_block.data() + m_used, out.size());
        m_used += out.size();
    }

    static void forked() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

private:
    void refill()
    {
        std::uint64_t const generation = g_fork_generation.load(std::memory_order_relaxed);
        if (!m_seeded || m_generation != generation) {
            random_bytes(std::as_writable_bytes(std::span(m_key)));
            m_seeded = true;
            m_generation = generation;
        }
        randombytes_buf_deterministic(m_block.data(), m_block.size(), m_key.data());
        std::memcpy(m_key.data(), m_block.data(), m_key.size());
        sodium_memzero(m_block.data(), m_key.size());
        m_used = m_key.size();
    }

    static inline std::atomic<std::uint64_t> g_fork_generation { 0 };
    std::array<std::uint8_t, randombytes_SEEDBYTES> m_key {};
    std::array<std::uint8_t, 4096> m_block {};
    std::size_t m_used = 4096;
    std::uint64_t m_generation = 0;
    bool m_seeded = false;
};

std::array<std::uint8_t, 16> uuid_bytes()
{
    static bool const registered
        = [] { return ::pthread_atfork(nullptr, nullptr, [] { ThreadGenerator::forked(); }) == 0; }();
    (void)registered;
    thread_local ThreadGenerator generator;
    std::array<std::uint8_t, 16> bytes;
    generator.fill(bytes);
    bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
    bytes[8] = (bytes[8] & 0x3f) | 0x80; // variant 1
    return bytes;
}

constexpr char hex_digits[] = "0123456789abcdef";

std::string to_hex(std::array<std::uint8_t, 16> const& bytes)
{
    std::string text;
    text.reserve(32);
    for (auto const byte : bytes) {
        text += hex_digits[byte >> 4];
        text += hex_digits[byte & 0x0f];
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
    std::string text(36, '\0');
    write_uuid_v4(std::span<char, 36>(text.data(), 36));
    return text;
}

void write_uuid_v4(std::span<char, 36> out)
{
    auto const bytes = uuid_bytes();
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out[at++] = '-';
        out[at++] = hex_digits[bytes[i] >> 4];
        out[at++] = hex_digits[bytes[i] & 0x0f];
    }
}

std::string uuid_v4_simple()
{
    return to_hex(uuid_bytes());
}

} // namespace larkspire
