#include "rpa/engine/pause.h"

#include <cmath>
#include <utility>

#include "logs/log.h"
#include "platform/input.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution_clock.h"
#include "rpa/engine/execution_ui.h"

namespace larkspire::rpa::pause {

using std::chrono::duration;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::rpa::pause";

double distance(Point a, Point b)
{
    return std::hypot(static_cast<double>(a.x) - b.x, static_cast<double>(a.y) - b.y);
}

Point read_cursor(RpaContext& context)
{
    if (platform::Input* input = context.desktop_input()) {
        if (auto position = input->watched_mouse_position())
            return Point { position->x, position->y };
    }
    return {};
}

} // namespace

PauseCheck check_user_input(ExecutionClock& clock, StopSignal const& stop, ExecutionUi& ui, Point cursor,
    std::function<void()> const& note_cursor_moved)
{
    if (!ui.pause_enabled())
        return PauseCheck::NoChange;
    if (stop.is_stopped()) {
        (void)clock.take_input();
        if (clock.end_pause(clock.now()))
            ui.end_pause(false, clock);
        return PauseCheck::NoChange;
    }
    auto const now = clock.now();
    PauseCheck result = PauseCheck::NoChange;
    bool note_moved = false;
    {
        auto state = clock.lock();
        bool const moved_away = std::exchange(state->moved_away, false);
        if (state->finished)
            return PauseCheck::NoChange;
        if (state->pause_start) {
            if (state->resuming) {
                result = PauseCheck::NoChange;
            } else if (now - *state->pause_start > longest_pause) {
                LOG_WARNING(log_target, "Pause timeout after 30 seconds, auto-stopping");
                result = PauseCheck::TooLong;
            } else if (clock.take_input()) {
                state->last_cursor = cursor;
                state->last_input = now;
                LOG_DEBUG(log_target, "Key press, click or mouse movement of the user, restarting stability timer");
                result = PauseCheck::Restarted;
            } else if (state->last_cursor && distance(*state->last_cursor, cursor) > cursor_threshold) {
                state->last_cursor = cursor;
                state->last_input = now;
                LOG_DEBUG(log_target, "Mouse moved to {}, restarting stability timer", cursor);
                result = PauseCheck::Restarted;
            } else if (state->last_input && now - *state->last_input >= quiet_to_resume) {
                state->resuming = true;
                LOG_INFO(log_target, "No input for 5 seconds, resuming execution");
                result = PauseCheck::Resumed;
            }
        } else if (state->own_actions > 0) {
            result = PauseCheck::NoChange; // The input flag stays set until the action ends.
        } else if (clock.take_input()) {
            LOG_INFO(log_target, "Key press, click or mouse movement of the user, pausing execution");
            result = PauseCheck::Paused;
        } else if (state->last_cursor && distance(*state->last_cursor, cursor) > cursor_threshold
            && now - clock.start() >= start_grace) {
            LOG_INFO(log_target, "Mouse moved from {} to {}, pausing execution", *state->last_cursor, cursor);
            // A click that saw the cursor moved away asked for this pause; the filter let nothing through.
            note_moved = !moved_away;
            result = PauseCheck::Paused;
        } else {
            state->last_cursor = cursor;
        }
        if (result == PauseCheck::Paused) {
            state->last_cursor = cursor;
            state->pause_start = now;
            state->last_input = now;
        }
    }
    if (note_moved && note_cursor_moved)
        note_cursor_moved();

    switch (result) {
    case PauseCheck::Paused:
        ui.remember_foreground();
        ui.on_pause();
        break;
    case PauseCheck::Restarted:
        ui.on_pause();
        break;
    case PauseCheck::Resumed: {
        LOG_INFO(log_target, "Resuming execution after pause");
        ui.end_pause(true, clock);
        {
            auto state = clock.lock();
            auto const end = clock.now();
            if (auto const start = std::exchange(state->pause_start, std::nullopt)) {
                nanoseconds const paused = std::max(end - *start, nanoseconds::zero());
                state->paused_total += paused;
                LOG_INFO(log_target, "Execution paused for {:.2f} seconds", duration<double>(paused).count());
            }
            state->last_input.reset();
            state->resuming = false;
        }
        clock.notify_all();
        break;
    }
    case PauseCheck::TooLong:
    case PauseCheck::NoChange:
        break;
    }
    return result;
}

PauseCheck check_user_input(RpaContext& context)
{
    if (!context.ui())
        return PauseCheck::NoChange;
    return check_user_input(context.clock(), context.stop_signal(), *context.ui(), read_cursor(context),
        [&context] { context.note_cursor_moved(); });
}

void detect(RpaContext& context, std::stop_token const& stop, std::function<void()> const& tell_pauses_on)
{
    ExecutionClock& clock = context.clock();
    while (!stop.stop_requested()) {
        {
            auto state = clock.lock();
            if (state->finished)
                return;
            auto const wait = clock.input_seen() ? std::chrono::milliseconds(20)
                : state->pause_start             ? std::chrono::milliseconds(100)
                                                 : std::chrono::milliseconds(500);
            state.wait_for(wait);
            if (state->finished)
                return;
        }
        if (tell_pauses_on)
            tell_pauses_on();
        if (check_user_input(context) == PauseCheck::TooLong)
            context.stop(StopReason::User);
    }
}

StopResult wait_while_paused(RpaContext& context)
{
    if (check_user_input(context) == PauseCheck::TooLong)
        context.stop(StopReason::User);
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
