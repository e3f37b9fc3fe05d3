// The copy installed for all users and the user's own copy: an all-users copy hands the start over to the user's
// own copy when there is one.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace larkspire::install {

// The variable that names the folder of the user's own copy in developer builds; release builds ignore it.
inline constexpr std::string_view own_copy_folder_variable = "LARKSPIRE_OWN_COPY_FOLDER";

// Whether a regular file (not a folder, not a link) named "all-users" lies beside `executable`.
bool is_all_users_copy(std::filesystem::path const& executable);
// The same for the running executable; false when its path can't be read.
bool is_all_users_copy();

// `folder` joined with the executable's file name, when that is an existing regular file other than `executable`.
std::optional<std::filesystem::path> find_own_copy(
    std::filesystem::path const& folder, std::filesystem::path const& executable);
// The user's own copy of the product, if any.
// FIXME: the user's key of the product, which records the folder of the own copy, is not kept on Linux yet;
// until it is, only developer builds find an own copy, in the folder named by LARKSPIRE_OWN_COPY_FOLDER.
std::optional<std::filesystem::path> find_own_copy(std::string_view product_name);

// When this is the all-users copy and the user has an own copy (cloud mode never asks): starts the own copy with
// `arguments` after the first, without waiting for it. Gives whether it started; a failure is not reported, as
// the start then goes on as the all-users copy.
bool hand_over_to_own_copy(std::span<std::string const> arguments);

} // namespace larkspire::install
