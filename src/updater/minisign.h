// minisign signatures (Ed25519 over the file, or over its BLAKE2b-512 digest, with a signed trusted comment),
// verified with libsodium. Keys and signatures come as the Base64 text of their minisign files, as the release
// description and the build setting carry them.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::updater {

// Whether `signature` is a signature of `data` by the key `public_key`; gives its trusted comment, which the key
// signed with it. Every failure (the key or the signature unreadable, another key id, a signature or trusted
// comment that does not verify) is an error that says so.
Result<std::string> verify_minisign(std::string_view data, std::string_view signature, std::string_view public_key);

} // namespace larkspire::updater
