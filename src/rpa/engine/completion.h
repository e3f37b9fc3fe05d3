// The completion message: how an execution ended, for the backend event "computerApp.rpaExecutionCompleted". Its
// members are snake_case and sorted by name on the wire (browser_extension_versions, checklist, error,
// error_name, execution_id, messages, outputs); null appears only for error, error_name and a checklist note.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "rpa/engine/context.h"
#include "rpa/engine/script.h"

namespace larkspire::rpa::execution {

inline constexpr std::string_view completion_event = "computerApp.rpaExecutionCompleted";

// The ExecutionCompletion object. Never fails: should building it fail, logs "The completion of {} can't be
// serialized: {}" and gives the reduced object {error, error_name "InternalError", execution_id, outputs {}}.
Json completion_message(std::string_view execution_id, std::optional<ScriptError> const& error,
    ExecutionResults const& results, std::map<std::string, std::string> const& extension_versions);

} // namespace larkspire::rpa::execution
