// The user's key of a product (on the original platform a key of the current user's registry): its default value
// names the folder of the user's own copy. The user's install writes it; the copy for all users reads it. Only
// this user may have written it, so that nobody else can choose what the copy for all users starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

// The key's default value; none when the key or the value is missing. A value that another user could have
// written, or that can't be read, is an error.
Result<std::optional<std::string>> read_user_key_default(std::string_view product);
// Creates the key when missing and sets its default value.
Result<> write_user_key_default(std::string_view product, std::string_view value);

// The folder into which the user's own copy is installed.
Result<std::filesystem::path> user_install_folder();

} // namespace larkspire::platform
