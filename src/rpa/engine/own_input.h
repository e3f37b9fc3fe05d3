// The bracket around the agent's own input actions: while one runs, the pause check does not look at the
// cursor, and the position the action leaves becomes the last known one, so that neither the agent's moves
// nor where they leave the cursor count as the user's.
#pragma once

#include <utility>

#include "platform/input.h"
#include "rpa/engine/execution_clock.h"

namespace larkspire::rpa::input_filter {

// Runs `action` (on the calling thread) as own input on `clock`; the cursor is read through `input` afterwards
// ((0, 0) when it cannot be read, or without an input). Gives what the action gives.
template <typename Action> decltype(auto) run_own_input(ExecutionClock& clock, platform::Input* input, Action&& action)
{
    clock.lock()->own_actions += 1;
    struct Lower {
        ExecutionClock& clock;
        platform::Input* input;
        ~Lower()
        {
            Point cursor;
            if (input != nullptr) {
                if (auto position = input->mouse_position())
                    cursor = Point { position->x, position->y };
            }
            auto state = clock.lock();
            if (state->own_actions > 0)
                state->own_actions -= 1;
            state->last_cursor = cursor;
        }
    } const lower { clock, input };
    return std::forward<Action>(action)();
}

} // namespace larkspire::rpa::input_filter
