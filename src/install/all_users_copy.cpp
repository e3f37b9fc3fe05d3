#include "install/all_users_copy.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/build_settings.h"
#include "platform/process.h"
#include "platform/user_key.h"

namespace larkspire::install {

namespace {

std::string lower_case(std::string text)
{
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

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
    if (!executable.has_parent_path() || !std::filesystem::is_regular_file(candidate, error))
        return std::nullopt;
    // Path texts that differ only in letter case count as this copy, as they do where paths ignore case.
    if (lower_case(candidate.lexically_normal().string()) == lower_case(executable.lexically_normal().string()))
        return std::nullopt;
    // The same file under another name (a link, a second path) is this copy, not an own copy.
    if (std::filesystem::equivalent(candidate, executable, error) || error)
        return std::nullopt;
    return candidate;
}

std::optional<std::filesystem::path> find_own_copy(std::string_view product_name)
{
    auto const folder = platform::read_user_key_default(product_name);
    auto executable = platform::executable_path();
    if (!folder || !*folder || (*folder)->empty() || !executable)
        return std::nullopt;
    return find_own_copy(std::filesystem::path(**folder), *executable);
}

bool hand_over_to_own_copy(std::span<std::string const> arguments)
{
    if (!is_all_users_copy())
        return false;
    auto own_copy = find_own_copy(build_settings().product_name);
    return own_copy && platform::start_program(*own_copy, arguments.empty() ? arguments : arguments.subspan(1));
}

} // namespace larkspire::install
