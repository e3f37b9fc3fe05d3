// The key is the file $XDG_CONFIG_HOME/Larkspire/<product>/default-value (else ~/.config/…), mode 0600 in
// folders of mode 0700; the own copy goes to ~/.local/lib/larkspire.
#include "platform/user_key.h"

#include <cerrno>
#include <cstdlib>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/try.h"
#include "platform/private_file.h"

namespace larkspire::platform {

namespace {

constexpr std::size_t max_value_bytes = 64 * 1024;

std::optional<std::filesystem::path> absolute_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value != '/')
        return std::nullopt;
    return std::filesystem::path(value);
}

Result<std::filesystem::path> home_folder()
{
    if (auto home = absolute_variable("HOME"))
        return *home;
    return failure("find the home folder", "HOME is not set to an absolute path");
}

Result<std::filesystem::path> key_folder(std::string_view product)
{
    if (product.empty() || product.find('/') != std::string_view::npos || product == "." || product == "..")
        return failure("find the user's key", fmt::format("the product name {} is not a plain name", product));
    auto config = absolute_variable("XDG_CONFIG_HOME");
    if (!config)
        config = TRY(home_folder()) / ".config";
    return *config / "Larkspire" / std::string(product);
}

Result<> create_private_folder(std::filesystem::path const& folder)
{
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
        return {};
    return errno_failure(fmt::format("create {}", folder.string()));
}

} // namespace

Result<std::optional<std::string>> read_user_key_default(std::string_view product)
{
    auto const file = TRY(key_folder(product)) / "default-value";
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error)))
        return std::optional<std::string>();
    auto value = TRY(read_private_file(file, max_value_bytes));
    while (!value.empty() && (value.back() == '\n' || value.back() == '\0'))
        value.pop_back();
    return std::optional(std::move(value));
}

Result<> write_user_key_default(std::string_view product, std::string_view value)
{
    auto const folder = TRY(key_folder(product));
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path().parent_path(), error);
    if (error)
        return failure(fmt::format("create {}", folder.parent_path().parent_path().string()), error.message());
    TRY(create_private_folder(folder.parent_path()));
    TRY(create_private_folder(folder));
    return write_private_file(folder / "default-value", folder / ".default-value.new", std::string(value) + "\n");
}

Result<std::filesystem::path> user_install_folder()
{
    return TRY(home_folder()) / ".local" / "lib" / "larkspire";
}

} // namespace larkspire::platform
