// Files only their user may read: written whole through a temporary file and a rename, read only when nobody
// else could have read or changed them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

// Writes `text` to `temporary` (in the same folder as `target`), created 0600 by this call and never through a
// link, then renames it over `target`. A `temporary` left by an earlier writer is removed first. On failure no
// temporary file is left behind.
Result<> write_private_file(
    std::filesystem::path const& target, std::filesystem::path const& temporary, std::string_view text);

// The content of a regular file (not a link) of this user that neither the group nor others may read or write;
// anything else is an error naming the reason. A file over `max_bytes` is an error too.
Result<std::string> read_private_file(std::filesystem::path const&, std::size_t max_bytes);

} // namespace larkspire::platform
