// How the mouse and keyboard actions wait. A rest inside one action (after a key, a click, a placement of the
// cursor) is a plain sleep of the input backend; a wait between repetitions (the steps of a path or a drag, the
// notches of a scroll, the interval between clicks or presses) ends at a stop of the execution, checked in
// slices short enough that no input goes out more than 50 ms after the stop.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/try.h"
#include "platform/input.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa::input {

inline constexpr std::chrono::milliseconds stop_slice { 20 };

class Pacing {
public:
    // Both borrowed; without a stop signal nothing stops.
    explicit Pacing(platform::Input& input, StopSignal const* stop = nullptr)
        : m_input(input)
        , m_stop(stop)
    {
    }

    platform::Input& input() const { return m_input; }
    void rest(std::chrono::nanoseconds duration) const { m_input.sleep(duration); }
    // The rest of `duration`, or ExecutionStopped as soon as a stop is seen (at once when stopped before).
    StopResult wait(std::chrono::nanoseconds duration) const
    {
        TRY(check());
        while (duration > std::chrono::nanoseconds::zero()) {
            auto const slice = std::min<std::chrono::nanoseconds>(duration, stop_slice);
            m_input.sleep(slice);
            duration -= slice;
            TRY(check());
        }
        return {};
    }
    StopResult check() const
    {
        if (m_stop != nullptr && m_stop->is_stopped())
            return execution_stopped;
        return {};
    }

private:
    platform::Input& m_input;
    StopSignal const* m_stop;
};

} // namespace larkspire::rpa::input
