// The copy installed for all users and the user's own copy: an all-users copy hands the start over to the user's
// own copy when there is one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspire::install {

// Whether a regular file (not a folder, not a link) named "all-users" lies beside `executable`.
bool is_all_users_copy(std::filesystem::path const& executable);
// The same for the running executable; false when its path can't be read.
bool is_all_users_copy();

// `folder` joined with the executable's file name, when that is an existing regular file other than `executable`
// (also in other letter case).
std::optional<std::filesystem::path> find_own_copy(
    std::filesystem::path const& folder, std::filesystem::path const& executable);
// The user's own copy of the product, if any: in the folder that the user's key of the product names. Any failure
// gives none.
std::optional<std::filesystem::path> find_own_copy(std::string_view product_name);

// When this is the all-users copy and the user has an own copy (cloud mode never asks): starts the own copy with
// `arguments` after the first, without waiting for it. Gives whether it started; a failure is not reported, as
// the start then goes on as the all-users copy.
bool hand_over_to_own_copy(std::span<std::string const> arguments);

} // namespace larkspire::install
