// platform/process.h on Linux: /proc for the executable, posix_spawn for starting programs, mkdtemp and O_EXCL for
// the private executable.
#include "platform/process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"

extern char** environ;

namespace larkspire::platform {

namespace {

// The child's broken-pipe signal back at its default, which this process ignores.
class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&m_attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&m_attributes, &defaults);
        posix_spawnattr_setflags(&m_attributes, POSIX_SPAWN_SETSIGDEF);
    }
    SpawnAttributes(SpawnAttributes const&) = delete;
    SpawnAttributes& operator=(SpawnAttributes const&) = delete;
    ~SpawnAttributes() { posix_spawnattr_destroy(&m_attributes); }
    posix_spawnattr_t const* get() const { return &m_attributes; }

private:
    posix_spawnattr_t m_attributes;
};

// The program's name first, then the arguments, then the terminating null.
std::vector<char*> argument_vector(std::string const& program, std::span<std::string const> arguments)
{
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (auto const& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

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

    std::string const program_text = program.string();
    auto argv = argument_vector(program_text, arguments);
    SpawnAttributes const attributes;
    pid_t child = 0;
    int const code = posix_spawn(&child, program_text.c_str(), nullptr, attributes.get(), argv.data(), envp.data());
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

namespace {

constexpr std::string_view private_folder_prefix = "larkspire-update-";

} // namespace

Result<std::filesystem::path> write_private_executable(std::string_view name, std::string_view bytes)
{
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        return failure("write the executable", "its name is not a plain file name");
    std::error_code error;
    auto pattern
        = (std::filesystem::temp_directory_path(error) / (std::string(private_folder_prefix) + "XXXXXX")).string();
    if (error)
        return failure("write the executable", error.message());
    if (::mkdtemp(pattern.data()) == nullptr)
        return errno_failure("make a private folder for the executable");
    std::filesystem::path const folder(pattern);
    std::filesystem::path const file = folder / std::string(name);
    // An executable may be half a gigabyte: what a failure leaves, a full disk above all, goes with the folder.
    auto const fail = [&](std::string_view action, int code) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return errno_failure(action, code);
    };
    int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        auto const code = errno;
        return fail(fmt::format("create {}", file.string()), code);
    }
    for (std::size_t written = 0; written < bytes.size();) {
        auto const count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            auto const code = errno;
            ::close(fd);
            return fail(fmt::format("write {}", file.string()), code);
        }
        written += static_cast<std::size_t>(count);
    }
    // The mode of a new file is narrowed by the umask; the owner must be able to run it.
    if (::fchmod(fd, 0700) != 0) {
        auto const code = errno;
        ::close(fd);
        return fail(fmt::format("write {}", file.string()), code);
    }
    if (::close(fd) != 0) {
        auto const code = errno;
        return fail(fmt::format("write {}", file.string()), code);
    }
    return file;
}

void remove_private_executable(std::filesystem::path const& file)
{
    if (!file.parent_path().filename().string().starts_with(private_folder_prefix))
        return;
    std::error_code ignored;
    std::filesystem::remove_all(file.parent_path(), ignored);
}

Result<ProgramOutcome> run_program(std::string const& program, std::span<std::string const> arguments,
    std::chrono::milliseconds timeout, std::size_t max_output)
{
    auto const action = fmt::format("run {}", program);
    auto argv = argument_vector(program, arguments);
    std::array<int, 2> pipe_ends {};
    if (::pipe2(pipe_ends.data(), O_CLOEXEC) != 0)
        return errno_failure(action);
    FileDescriptor read_end(pipe_ends[0]);
    FileDescriptor write_end(pipe_ends[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    SpawnAttributes const attributes;
    pid_t child = 0;
    int const code = posix_spawnp(&child, program.c_str(), &actions, attributes.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (code != 0)
        return errno_failure(action, code);
    (void)write_end.close();

    ProgramOutcome outcome;
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    bool timed_out = false;
    std::array<char, 4096> buffer {};
    while (true) {
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd readable { .fd = read_end.get(), .events = POLLIN, .revents = 0 };
        int const ready = ::poll(&readable, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            timed_out = ready == 0;
            break;
        }
        auto const got = ::read(read_end.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        auto const room = max_output - std::min(max_output, outcome.output.size());
        outcome.output.append(buffer.data(), std::min(room, static_cast<std::size_t>(got)));
    }
    if (timed_out)
        ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (timed_out)
        return failure(action, fmt::format("it did not end within {} ms", timeout.count()));
    if (!WIFEXITED(status))
        return failure(action, "a signal ended it");
    outcome.exit_code = WEXITSTATUS(status);
    return outcome;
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
