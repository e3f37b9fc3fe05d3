// The running process and the processes it starts: its own executable, starting another program directly
// (an explicit argument vector, never through a shell), and the broken-pipe signal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "base/result.h"

namespace larkspire::platform {

// The absolute path of the running executable, links resolved.
Result<std::filesystem::path> executable_path();

// Starts `program` with `arguments` after its own path, without waiting for it. The child gets this process's
// environment, working folder, standard streams and signal mask; the broken-pipe signal, which this process
// ignores, is back at its default. The error says why the program could not be started (also when it can't be
// run).
Result<> start_program(std::filesystem::path const& program, std::span<std::string const> arguments);

// This process's id.
std::uint32_t process_id();

// Makes writes to a closed pipe or socket fail with an error instead of ending the process.
void ignore_broken_pipe();

} // namespace larkspire::platform
