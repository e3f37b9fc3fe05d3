#include "install/all_users_copy.h"

#include <cstdlib>
#include <system_error>

#include "base/build_settings.h"
#include "platform/process.h"

namespace larkspire::install {

bool is_all_users_copy(std::filesystem::path const& executable)
{
    std::error_code error;
    auto const marker = std::filesystem::symlink_status(executable.parent_path() / "all-users", error);
    return !error && std::filesystem::is_regular_file(marker);
}

bool is_all_users_copy()
{
    auto executable = platform::executable_path();
    return executable && is_all_users_copy(*executable);
}

std::optional<std::filesystem::path> find_own_copy(
    std::filesystem::path const& folder, std::filesystem::path const& executable)
{
    auto candidate = folder / executable.filename();
    std::error_code error;
    if (!std::filesystem::is_regular_file(candidate, error))
        return std::nullopt;
    // The same file under another name (a link, a second path) is this copy, not an own copy.
    if (std::filesystem::equivalent(candidate, executable, error) || error)
        return std::nullopt;
    return candidate;
}

std::optional<std::filesystem::path> find_own_copy(std::string_view)
{
    if (!build_settings().developer_build)
        return std::nullopt;
    char const* folder = std::getenv(own_copy_folder_variable.data());
    auto executable = platform::executable_path();
    if (folder == nullptr || *folder == '\0' || !executable)
        return std::nullopt;
    return find_own_copy(folder, *executable);
}

bool hand_over_to_own_copy(std::span<std::string const> arguments)
{
    if (!is_all_users_copy())
        return false;
    auto own_copy = find_own_copy(build_settings().product_name);
    return own_copy && platform::start_program(*own_copy, arguments.empty() ? arguments : arguments.subspan(1));
}

} // namespace larkspire::install
