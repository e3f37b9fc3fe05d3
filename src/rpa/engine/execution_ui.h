// How the engine drives the windows during an execution: the pause window, giving the focus back after a
// pause, and the windows' state after a stop by the user. The run of an execution makes one implementation per
// execution and shares it through the RpaContext.
#pragma once

namespace larkspire::rpa {

class ExecutionClock;

class ExecutionUi {
public:
    virtual ~ExecutionUi() = default;
    // A pause started or restarted: progress paused, pause window opened (or its countdown restarted).
    virtual void on_pause() = 0;
    // A pause ended; with `restore_focus`, the window remembered before the pause gets the focus back, its
    // activation counted as own input on `clock`.
    virtual void end_pause(bool restore_focus, ExecutionClock& clock) = 0;
    // Remembers the window that has the focus before the pause window takes it.
    virtual void remember_foreground() = 0;
    // The user stopped the execution: progress and pause windows close, the main window shows, the windows moved
    // aside are put back. Called on the stopping thread, at most once per execution.
    virtual void on_stopped_by_user() = 0;
    // Whether user input pauses the execution.
    virtual bool pause_enabled() = 0;
};

} // namespace larkspire::rpa
