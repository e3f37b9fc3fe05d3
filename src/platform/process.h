// The running process and the processes it starts: its own executable, starting another program directly
// (an explicit argument vector, never through a shell), and the broken-pipe signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

// The absolute path of the running executable, links resolved.
Result<std::filesystem::path> executable_path();

// Starts `program` with `arguments` after its own path, without waiting for it. The child gets this process's
// environment, working folder, standard streams and signal mask; the broken-pipe signal, which this process
// ignores, is back at its default. The error says why the program could not be started (also when it can't be
// run).
Result<> start_program(std::filesystem::path const& program, std::span<std::string const> arguments);

// The same with this process's environment changed for the child only: a value sets the variable, none removes
// it. The running process's own environment stays as it is.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;
Result<> start_program(
    std::filesystem::path const& program, std::span<std::string const> arguments, EnvironmentChanges const& changes);

// Waits until no process with the id exists any more, at most `wait`; true when it has ended.
bool wait_for_process_end(std::uint32_t process_id, std::chrono::milliseconds wait);

// Writes `bytes` as the file `name` into a new folder that only this user may enter (mode 0700), created by this
// call, the file created exclusively with mode 0700 and never through a link; gives the file's path. A failure
// leaves neither the file nor the folder.
Result<std::filesystem::path> write_private_executable(std::string_view name, std::string_view bytes);
// Removes such a file with its folder; a file elsewhere stays.
void remove_private_executable(std::filesystem::path const& file);

struct ProgramOutcome {
    int exit_code = 0;
    std::string output; // Its standard output.
};

// Runs `program` (looked up on PATH when it has no slash) with `arguments` after its own name, standard input
// empty, and waits for its end; gives its exit code and standard output (at most max_output bytes, the rest read
// and dropped). One that runs longer than `timeout` is killed, and so is an error, as is one that a signal ended.
Result<ProgramOutcome> run_program(std::string const& program, std::span<std::string const> arguments,
    std::chrono::milliseconds timeout, std::size_t max_output = 64 * 1024);

// This process's id.
std::uint32_t process_id();

// Makes writes to a closed pipe or socket fail with an error instead of ending the process.
void ignore_broken_pipe();

} // namespace larkspire::platform
