// Moving the cursor and clicking for scripts: one jump or a timed straight path, and a click that first makes
// sure the cursor really got to its target and stays there. Called on the execution thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/geometry.h"
#include "base/json.h"
#include "platform/input.h"
#include "rpa/desktop/input_pacing.h"

namespace larkspire::rpa::input {

enum class MouseButton : std::uint8_t { Primary, Middle, Secondary };
constexpr auto json_enum(json::Tag<MouseButton>)
{
    return json::enumeration<MouseButton>("PRIMARY", "MIDDLE", "SECONDARY");
}
std::string_view name_of(MouseButton);

struct ClickOutcome {
    enum class Kind : std::uint8_t {
        Clicked,   // At the target; the buttons went out (also for zero clicks).
        MovedAway, // Something else (as a rule the user) moves the cursor; nothing was clicked.
        Stays,     // The cursor keeps standing at `stays_at`; nothing was clicked.
    };
    Kind kind = Kind::Clicked;
    Point stays_at;
    friend bool operator==(ClickOutcome const&, ClickOutcome const&) = default;
};

// Nearest integer with halves to the even one, clamped to 32 bits; NaN gives 0.
std::int32_t rounded_half_even(double);

// The cursor position; (0, 0) when it cannot be read.
Point cursor_position(platform::Input&);

// The physical button of a script's button, swapped when the user swapped them.
platform::MouseButton physical_button(platform::Input&, MouseButton);

// Up to 0.1 s: one jump. Longer: a straight path of steps of about 50 ms, starting where the cursor is, each
// placement after one step's wait; a stop ends it between steps.
StopResult move_cursor(Pacing const&, Point target, std::chrono::nanoseconds duration);

// Moves over `duration`, checks the position (up to three moves), then clicks `clicks` times with `interval`
// between (and, with a zero press duration, after each) click and each press held `press_duration`; 100 ms at
// the end. A stop ends it between clicks, never between a press and its release.
std::expected<ClickOutcome, ExecutionStopped> click(Pacing const&, Point target, std::chrono::nanoseconds duration,
    MouseButton, std::uint32_t clicks, std::chrono::nanoseconds interval, std::chrono::nanoseconds press_duration);

Point to_screen(Point);

} // namespace larkspire::rpa::input
