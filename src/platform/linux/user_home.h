// Where the user's own folders start when the environment names none of them: $HOME, else the home that the
// password database gives this user. A user with neither has only the shared temporary folder, where anybody may
// have made a folder first: a folder there is used only when it is this user's own and nobody else may write to it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"

namespace larkspire::platform::linux {

// The effective user of this process: the owner that folders in the shared temporary folder must have.
std::uint32_t current_user();
// The system's temporary folder: $TMPDIR, else /tmp.
std::filesystem::path shared_temp_folder();
// The home that the password database gives this process's user, when it is an absolute path.
std::optional<std::string> password_database_home();

// `home` when it is an absolute path, else the password database's home of this user; none without either.
std::optional<std::filesystem::path> home_folder(std::optional<std::string> const& home);

// The folder `relative` (one name or more) in `shared`, a folder that others may write to: each folder on the way
// is made with mode 0700 when missing, opened without following a link and checked as it is open: a folder of
// `owner` that nobody else may write to. `shared` itself, when others may write to it, must be sticky, or they
// could put another folder in its place. Any other folder is refused; the error names it and says why.
Result<std::filesystem::path> private_folder_in_shared(
    std::filesystem::path const& shared, std::filesystem::path const& relative, std::uint32_t owner);

// home_folder(home) / relative, or, without a home, `relative` in the shared temporary folder as
// private_folder_in_shared allows it for this user.
Result<std::filesystem::path> folder_in_home(
    std::optional<std::string> const& home, std::filesystem::path const& relative);

} // namespace larkspire::platform::linux
