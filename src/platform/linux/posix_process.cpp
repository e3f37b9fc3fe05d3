// platform/process.h on Linux: /proc for the executable, posix_spawn for starting programs, mkdtemp and O_EXCL for
// the private executable.
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace larkspire::platform {

Result<std::filesystem::path> executable_path()
{
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return failure("read the path of the running executable", error.message());
    return path;
}

Result<> start_program(std::filesystem::path const& program, std::span<std::string const> arguments)
{
    return start_program(program, arguments, {});
}

Result<> start_program(
    std::filesystem::path const& program, std::span<std::string const> arguments, EnvironmentChanges const& changes)
{
    // The child's own environment, built here: setenv in a process whose threads may read it is not safe.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view const text(*entry);
        if (!changes.contains(std::string(text.substr(0, text.find('=')))))
            environment.emplace_back(text);
    }
    for (auto const& [name, value] : changes) {
        if (value)
            environment.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    pid_t child = 0;
    int const code = posix_spawn(&child, program_text.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return errno_failure(fmt::format("start {}", program_text), code);
    return {};
}

bool wait_for_process_end(std::uint32_t process_id, std::chrono::milliseconds wait)
{
    auto const deadline = std::chrono::steady_clock::now() + wait;
    while (::kill(static_cast<pid_t>(process_id), 0) == 0 || errno == EPERM) {
        // A child of ours that ended is a zombie until it is reaped.
        (void)::waitpid(static_cast<pid_t>(process_id), nullptr, WNOHANG);
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

Result<std::filesystem::path> write_private_executable(std::string_view name, std::string_view bytes)
{
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return failure("write the executable", "its name is not a plain file name");
    std::error_code error;
    auto pattern = (std::filesystem::temp_directory_path(error) / "larkspire-update-XXXXXX").string();
    if (error)
        return failure("write the executable", error.message());
    if (::mkdtemp(pattern.data()) == nullptr)
        return errno_failure("make a private folder for the executable");
    std::filesystem::path const file = std::filesystem::path(pattern) / std::string(name);
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return errno_failure(fmt::format("create {}", file.string()));
    for (std::size_t written = 0; written < bytes.size();) {
        auto const count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            auto const code = errno;
            ::close(fd);
            return errno_failure(fmt::format("write {}", file.string()), code);
        }
        written += static_cast<std::size_t>(count);
    }
    // The mode of a new file is narrowed by the umask; the owner must be able to run it.
    if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0)
        return errno_failure(fmt::format("write {}", file.string()));
    return file;
}

std::uint32_t process_id()
{
    return static_cast<std::uint32_t>(::getpid());
}

void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace larkspire::platform
