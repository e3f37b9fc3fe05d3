// The gate that host operations pass before they act, and that long-running operations pass again between
// their steps: it holds them while the execution is paused and ends them once it is stopped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "base/geometry.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {
class ExecutionClock;
class ExecutionUi;
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::pause {

// How long one wait on the clock's wake word lasts while paused; the stop signal is re-checked after each.
inline constexpr std::chrono::milliseconds wait_slice { 100 };

// What one check of the user's input found.
enum class PauseCheck : std::uint8_t { NoChange, Paused, Restarted, Resumed, TooLong };

inline constexpr double cursor_threshold = 10.0;             // Pixels, straight-line distance.
inline constexpr std::chrono::seconds quiet_to_resume { 5 }; // Of no input during a pause.
inline constexpr std::chrono::seconds longest_pause { 30 };  // More stops the execution.
inline constexpr std::chrono::seconds start_grace { 1 };     // Cursor moves before it never pause.

// One check: the input flag of the hooks and the cursor against the last known position start, restart, end
// or time out a pause (the caller stops the execution on TooLong). `cursor` is the position read now ((0, 0)
// when it could not be read); `note_cursor_moved` tells the input filter that the cursor moved although it
// should have been held (none: no filter). The windows are told after the clock's lock is released.
PauseCheck check_user_input(ExecutionClock&, StopSignal const&, ExecutionUi&, Point cursor,
    std::function<void()> const& note_cursor_moved = {});
// The same on the context's clock, stop signal, windows and cursor; a context without windows never pauses.
PauseCheck check_user_input(RpaContext&);

// The body of the thread "rpa pause": checks until the clock has finished or `stop` is requested, every 500 ms
// while no pause runs, 100 ms during one, 20 ms when the hooks have seen input (and at once when they wake it);
// stops the execution as the user's on TooLong. Before each check `tell_pauses_on` tells the progress window
// what pauses the execution now (the input filter can fail while it runs).
void detect(RpaContext&, std::stop_token const& stop, std::function<void()> const& tell_pauses_on = {});

// Returns at once while no pause runs (or once pause detection has finished); waits while one runs. Fails with
// ExecutionStopped as soon as the execution is stopped, paused or not. Called on the execution thread.
// The context's version runs one check first (and stops the execution as the user's on TooLong).
StopResult wait_while_paused(RpaContext&);
// The same on a clock and a stop signal of the caller's choosing.
StopResult wait_while_paused(ExecutionClock&, StopSignal const&);

} // namespace larkspire::rpa::pause
