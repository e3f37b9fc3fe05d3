// The gate that host operations pass before they act, and that long-running operations pass again between
// their steps: it holds them while the execution is paused and ends them once it is stopped.
#pragma once

#include <chrono>

#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {
class ExecutionClock;
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::pause {

// How long one wait on the clock's wake word lasts while paused; the stop signal is re-checked after each.
inline constexpr std::chrono::milliseconds wait_slice { 100 };

// Returns at once while no pause runs (or once pause detection has finished); waits while one runs. Fails with
// ExecutionStopped as soon as the execution is stopped, paused or not. Called on the execution thread.
StopResult wait_while_paused(RpaContext&);
// The same on a clock and a stop signal of the caller's choosing.
StopResult wait_while_paused(ExecutionClock&, StopSignal const&);

} // namespace larkspire::rpa::pause
