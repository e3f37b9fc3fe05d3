// An ExecutionUi that counts what the engine asked of the windows, for core tests of the execution engine.
#pragma once

#include <atomic>

#include "rpa/engine/execution_ui.h"

namespace larkspire::test {

class FakeExecutionUi final : public rpa::ExecutionUi {
public:
    void on_pause() override { ++pauses; }
    void end_pause(bool restore_focus, rpa::ExecutionClock&) override
    {
        ++pause_ends;
        if (restore_focus)
            ++focus_restores;
    }
    void remember_foreground() override { ++foreground_remembered; }
    void on_stopped_by_user() override { ++stopped_by_user; }
    bool pause_enabled() override { return true; }

    std::atomic<int> pauses = 0;
    std::atomic<int> pause_ends = 0;
    std::atomic<int> focus_restores = 0;
    std::atomic<int> foreground_remembered = 0;
    std::atomic<int> stopped_by_user = 0;
};

} // namespace larkspire::test
