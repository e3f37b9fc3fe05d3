// Secure random bytes and UUIDs from the system's secure source (libsodium).
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace larkspire {

void random_bytes(std::span<std::byte>);
// A random UUID (version 4), lower-case hex in the 8-4-4-4-12 form.
std::string uuid_v4();
// The same without hyphens: 32 lower-case hex digits.
std::string uuid_v4_simple();

} // namespace larkspire
