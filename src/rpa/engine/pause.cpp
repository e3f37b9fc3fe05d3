#include "rpa/engine/pause.h"

#include "rpa/engine/context.h"
#include "rpa/engine/execution_clock.h"

namespace larkspire::rpa::pause {

StopResult wait_while_paused(RpaContext& context)
{
    // FIXME: the pause check on user input runs here first once the input hooks exist.
    return wait_while_paused(context.clock(), context.stop_signal());
}

StopResult wait_while_paused(ExecutionClock& clock, StopSignal const& stop)
{
    {
        auto state = clock.lock();
        while (state->pause_start && !state->finished) {
            if (stop.is_stopped())
                return execution_stopped;
            state.wait_for(wait_slice);
        }
    }
    if (stop.is_stopped())
        return execution_stopped;
    return {};
}

} // namespace larkspire::rpa::pause
