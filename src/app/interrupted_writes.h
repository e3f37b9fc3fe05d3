// The temporary files of atomic writes that never reached their rename: a crash or a kill between the write and
// the rename leaves ".settings.json.XXXXXX" (write_file_atomically's name) beside the file, and nothing else ever
// removes it.
#pragma once

#include <chrono>
#include <filesystem>

namespace larkspire::app {

// Removes from the application data folder the temporary files of the agent's own stores (settings.json,
// unconfirmed_completions.json, running_executions.json) last changed at least `min_age` ago; a younger one may be a
// write under way. Logs each file removed, and each that can't be; a folder that can't be listed is left alone.
// Called at start, once this process holds the single-instance claim, so that no other agent writes there.
void remove_interrupted_writes(
    std::filesystem::path const& folder, std::chrono::seconds min_age = std::chrono::minutes(5));

} // namespace larkspire::app
