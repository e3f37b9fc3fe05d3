// The rule of an execution's end that stands on its own: which error the execution ends with after a stop.
#pragma once

#include <chrono>
#include <optional>

#include "rpa/engine/script.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {

// The error the execution ends with. Scripts that ended without an error keep none, even when a stop came; after
// a stop, whatever the interrupted script said gives way to the stop's own error, without details:
// TimeLimit "Stopped after the execution ran for {} seconds" (the limit, InternalError); User and Logout
// "Uitvoering gestopt door gebruiker" (ExecutionStopped).
std::optional<ScriptError> final_error(
    std::optional<ScriptError> error, std::optional<StopReason> stop, std::chrono::nanoseconds time_limit);

} // namespace larkspire::rpa
