// Secure random bytes from the system's secure source (libsodium), and UUIDs from a generator of each thread's own
// that the system's source seeds (a ChaCha20 key stream that replaces its key with each block), so that an id
// costs no system call.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace larkspire {

void random_bytes(std::span<std::byte>);
// A random UUID (version 4), lower-case hex in the 8-4-4-4-12 form.
std::string uuid_v4();
// The same written into 36 characters of the caller's.
void write_uuid_v4(std::span<char, 36>);
// The same without hyphens: 32 lower-case hex digits.
std::string uuid_v4_simple();

} // namespace larkspire
