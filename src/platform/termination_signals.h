// The requests to end the process that the system sends (SIGTERM at log-off or shutdown, SIGINT from a terminal),
// handed to the program instead of ending it on the spot.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

class TerminationSignals {
public:
    virtual ~TerminationSignals() = default; // Puts the default reactions back.
};

// Calls `on_request` with the signal's name ("SIGTERM") on the thread "signal watch" for every such signal while
// the result lives; at most one watch exists at a time. `on_request` must not destroy the watch.
Result<std::unique_ptr<TerminationSignals>> watch_termination_signals(
    std::function<void(std::string_view signal)> on_request);

} // namespace larkspire::platform
