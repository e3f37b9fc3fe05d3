// platform/process.h on Linux: /proc for the executable, posix_spawn for starting programs.
#include "platform/process.h"

#include <csignal>
#include <system_error>
#include <vector>

#include <spawn.h>
#include <sys/types.h>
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
    int const code = posix_spawn(&child, program_text.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (code != 0)
        return errno_failure(fmt::format("start {}", program_text), code);
    return {};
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
