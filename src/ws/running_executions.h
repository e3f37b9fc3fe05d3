// The executions that arrived and are not answered yet, kept in a file of the application data folder so that one
// that ends with the process (killed while it runs or waits, or left at an exit before the connection took its
// completion) is still answered at the next start. The execution thread records an execution when it is queued,
// before the backend's message is acknowledged; the connection forgets it once the execution's completion is kept
// in the completion store or confirmed by the backend. The file is written atomically; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspire::ws {

inline constexpr std::string_view running_executions_file_name = "running_executions.json";

// Adds the execution to the record in `folder`.
Result<> record_running_execution(std::filesystem::path const& folder, std::string_view execution_id);
// Removes the executions from the record; removes the file when none is left. Nothing when none is recorded.
Result<> forget_running_executions(std::filesystem::path const& folder, std::vector<std::string> const& execution_ids);
// The recorded executions, oldest first; none when there is no file. An unreadable record is an error.
Result<std::vector<std::string>> recorded_running_executions(std::filesystem::path const& folder);

} // namespace larkspire::ws
