#include "platform/linux/xdg_folders.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/try.h"
#include "platform/linux/user_home.h"

namespace larkspire::platform::linux {

namespace {

std::optional<std::string> environment_variable(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

// The base directory specification ignores relative paths in its variables.
bool usable(std::optional<std::string> const& value)
{
    return value && !value->empty() && value->front() == '/';
}

// The data home, and whether it is the shared temporary folder.
std::pair<std::filesystem::path, bool> data_home(XdgEnvironment const& environment)
{
    if (usable(environment.data_home))
        return { *environment.data_home, false };
    if (usable(environment.home))
        return { std::filesystem::path(*environment.home) / ".local" / "share", false };
    return { environment.temp_folder, true };
}

// mkdir -p with 0700 for every folder it makes; folders that exist are left as they are.
int make_folders(std::filesystem::path const& folder)
{
    std::filesystem::path partial;
    for (auto const& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

} // namespace

XdgEnvironment XdgEnvironment::of_process()
{
    std::error_code error;
    auto temp_folder = std::filesystem::temp_directory_path(error);
    if (error || temp_folder.empty())
        temp_folder = "/tmp";
    auto home = environment_variable("HOME");
    if (!usable(home))
        home = password_database_home();
    return {
        .data_home = environment_variable("XDG_DATA_HOME"),
        .home = std::move(home),
        .temp_folder = std::move(temp_folder),
        .owner = std::nullopt,
    };
}

XdgFolders::XdgFolders(std::string identifier, XdgEnvironment environment)
    : m_owner(environment.owner.value_or(current_user()))
{
    auto const [home, shared] = data_home(environment);
    m_folder = (home / identifier).lexically_normal();
    if (shared)
        m_shared = home;
}

std::filesystem::path XdgFolders::app_data_folder() const
{
    return m_folder;
}

Result<std::filesystem::path> XdgFolders::create_app_data_folder() const
{
    auto const action = fmt::format("create {}", m_folder.string());
    if (m_shared) {
        // Anybody may have made it first: only a private folder of this user's will do.
        TRY(private_folder_in_shared(*m_shared, m_folder.lexically_relative(*m_shared), m_owner));
    } else if (int code = make_folders(m_folder)) {
        return errno_failure(action, code);
    }
    // In the shared temporary folder someone else may have put a folder or a link there first.
    struct stat status { };
    if (::lstat(m_folder.c_str(), &status) != 0)
        return errno_failure(action);
    if (!S_ISDIR(status.st_mode))
        return failure(action, "something other than a folder is in its place");
    if (status.st_uid != m_owner)
        return failure(action, "the folder there belongs to another user");
    // It holds the IPC key: an older folder that others may enter is made private.
    if ((status.st_mode & 0077) != 0 && ::chmod(m_folder.c_str(), 0700) != 0)
        return errno_failure(action);
    return m_folder;
}

} // namespace larkspire::platform::linux
