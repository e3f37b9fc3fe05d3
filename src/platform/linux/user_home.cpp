#include "platform/linux/user_home.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/try.h"

namespace larkspire::platform::linux {

namespace {

bool is_absolute(std::optional<std::string> const& path)
{
    return path && !path->empty() && path->front() == '/';
}

// Refuses what a folder of `owner` that nobody else may write to is not.
Result<> check_private(int fd, std::filesystem::path const& path, std::uint32_t owner)
{
    auto const action = fmt::format("use {}", path.string());
    struct stat status { };
    if (::fstat(fd, &status) != 0)
        return errno_failure(action);
    if (status.st_uid != owner)
        return failure(action, "the folder belongs to another user");
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return failure(action, "others may write to the folder");
    return {};
}

} // namespace

std::uint32_t current_user()
{
    return static_cast<std::uint32_t>(::geteuid());
}

std::filesystem::path shared_temp_folder()
{
    std::error_code error;
    auto folder = std::filesystem::temp_directory_path(error);
    return error || folder.empty() ? std::filesystem::path("/tmp") : folder;
}

std::optional<std::string> password_database_home()
{
    long const suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_dir == nullptr)
        return std::nullopt;
    std::optional<std::string> home(found->pw_dir);
    return is_absolute(home) ? home : std::nullopt;
}

std::optional<std::filesystem::path> home_folder(std::optional<std::string> const& home)
{
    if (is_absolute(home))
        return std::filesystem::path(*home);
    if (auto const recorded = password_database_home())
        return std::filesystem::path(*recorded);
    return std::nullopt;
}

Result<std::filesystem::path> private_folder_in_shared(
    std::filesystem::path const& shared, std::filesystem::path const& relative, std::uint32_t owner)
{
    FileDescriptor folder(::open(shared.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open())
        return errno_failure(fmt::format("open {}", shared.string()));
    struct stat status { };
    if (::fstat(folder.get(), &status) != 0)
        return errno_failure(fmt::format("open {}", shared.string()));
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0)
        return failure(
            fmt::format("use {}", shared.string()), "others may replace the folders in it, since it is not sticky");
    auto path = shared;
    for (auto const& name : relative.relative_path()) {
        if (name.empty() || name == "." || name == "..")
            return failure(fmt::format("use {}", (shared / relative).string()), "it is not a plain path");
        path /= name;
        if (::mkdirat(folder.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return errno_failure(fmt::format("create {}", path.string()));
        // Never through a link: another user's link could lead anywhere.
        FileDescriptor next(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.is_open()) {
            int const code = errno;
            if (code == ELOOP || code == ENOTDIR)
                return failure(fmt::format("use {}", path.string()), "it is not a folder but a link or a file");
            return errno_failure(fmt::format("open {}", path.string()), code);
        }
        TRY(check_private(next.get(), path, owner));
        folder = std::move(next);
    }
    return path;
}

Result<std::filesystem::path> folder_in_home(
    std::optional<std::string> const& home, std::filesystem::path const& relative)
{
    if (auto const found = home_folder(home))
        return *found / relative;
    return private_folder_in_shared(shared_temp_folder(), relative, current_user());
}

} // namespace larkspire::platform::linux
