#include "rpa/desktop/mouse.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

#include "logs/log.h"

namespace larkspire::rpa::input {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

namespace {

constexpr std::string_view log_target = "rpa";
constexpr nanoseconds jump_limit = milliseconds(100);
constexpr milliseconds shortest_step { 50 };
constexpr std::int32_t reach = 2; // Pixels off target on each axis that still count as there.

bool near(Point a, Point b)
{
    return std::abs(std::int64_t { a.x } - b.x) <= reach && std::abs(std::int64_t { a.y } - b.y) <= reach;
}

void place(platform::Input& input, Point point)
{
    // Whether the cursor got there only click's check sees.
    if (auto placed = input.move_mouse(to_screen(point)); !placed)
        LOG_DEBUG(log_target, "The cursor was not moved to {}: {}", point, placed.error().message);
}

void button(platform::Input& input, platform::MouseButton which, platform::Press press)
{
    if (auto sent = input.press_button(which, press); !sent)
        LOG_DEBUG(log_target, "A mouse button event was not sent: {}", sent.error().message);
}

} // namespace

std::string_view name_of(MouseButton button)
{
    constexpr std::array<std::string_view, 3> names { "PRIMARY", "MIDDLE", "SECONDARY" };
    return names[static_cast<std::size_t>(button)];
}

std::int32_t rounded_half_even(double value)
{
    if (std::isnan(value))
        return 0;
    // nearbyint rounds in the current mode, which is to nearest with ties to even unless someone changed it.
    return static_cast<std::int32_t>(std::clamp<double>(
        std::nearbyint(value), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

Point to_screen(Point point)
{
    return { point.x, point.y };
}

Point cursor_position(platform::Input& input)
{
    auto const position = input.mouse_position();
    return position ? Point { position->x, position->y } : Point {};
}

platform::MouseButton physical_button(platform::Input& input, MouseButton button)
{
    bool const swapped = button != MouseButton::Middle && input.buttons_swapped();
    switch (button) {
    case MouseButton::Primary:
        return swapped ? platform::MouseButton::Right : platform::MouseButton::Left;
    case MouseButton::Secondary:
        return swapped ? platform::MouseButton::Left : platform::MouseButton::Right;
    case MouseButton::Middle:
        break;
    }
    return platform::MouseButton::Middle;
}

StopResult move_cursor(Pacing const& pacing, Point target, nanoseconds duration)
{
    platform::Input& input = pacing.input();
    Point const start = cursor_position(input);
    if (duration <= jump_limit) {
        place(input, target);
        return {};
    }
    auto const size = input.primary_screen_size().value_or(Point {});
    std::int64_t steps = std::max<std::int64_t>({ size.x, size.y, 1 });
    if (duration / steps < shortest_step) {
        std::int64_t const by_time = (duration / milliseconds(1)) / shortest_step.count();
        steps = by_time < 1 || by_time > std::numeric_limits<std::int32_t>::max() ? 1 : by_time;
    }
    nanoseconds const step = duration / steps;
    // The distance in 64 bits: two 32-bit coordinates apart by more than 2^31 must not wrap.
    double const dx = static_cast<double>(std::int64_t { target.x } - start.x);
    double const dy = static_cast<double>(std::int64_t { target.y } - start.y);
    for (std::int64_t i = 0; i <= steps; ++i) {
        TRY(pacing.wait(step));
        double const f = static_cast<double>(i) / static_cast<double>(steps);
        place(input,
            i == steps ? target : Point { rounded_half_even(f * dx + start.x), rounded_half_even(f * dy + start.y) });
    }
    return {};
}

std::expected<ClickOutcome, ExecutionStopped> click(Pacing const& pacing, Point target, nanoseconds duration,
    MouseButton which, std::uint32_t clicks, nanoseconds interval, nanoseconds press_duration)
{
    platform::Input& input = pacing.input();
    TRY(move_cursor(pacing, target, duration));
    std::array<Point, 3> seen {};
    bool reached = false;
    for (int move = 1; move <= 3; ++move) {
        seen[move - 1] = cursor_position(input);
        if (near(seen[move - 1], target)) {
            reached = true;
            break;
        }
        if (move < 3) {
            LOG_INFO(log_target, "The cursor is at {} instead of {} after move {}, moving again", seen[move - 1],
                target, move);
            pacing.rest(milliseconds(50));
            TRY(pacing.check());
            TRY(move_cursor(pacing, target, nanoseconds::zero()));
        }
    }
    if (!reached) {
        if (near(seen[1], seen[0]) && near(seen[2], seen[0])) {
            pacing.rest(milliseconds(250));
            if (near(cursor_position(input), seen[0])) {
                LOG_INFO(log_target, "The cursor stays at {} instead of {} after {} moves, not clicking", seen[0],
                    target, 3);
                return ClickOutcome { ClickOutcome::Kind::Stays, seen[0] };
            }
        }
        LOG_INFO(log_target, "The cursor is moved away from {} during {} moves, not clicking", target, 3);
        return ClickOutcome { ClickOutcome::Kind::MovedAway, {} };
    }

    platform::MouseButton const physical = physical_button(input, which);
    bool const held = press_duration > nanoseconds::zero();
    for (std::uint32_t count = 1; count <= clicks; ++count) {
        TRY(pacing.check());
        if (count > 1 && held)
            TRY(pacing.wait(interval));
        button(input, physical, platform::Press::Down);
        pacing.rest(press_duration); // A zero press duration still gives up the time slice.
        button(input, physical, platform::Press::Up);
        if (!held)
            TRY(pacing.wait(interval));
    }
    pacing.rest(milliseconds(100));
    return ClickOutcome {};
}

} // namespace larkspire::rpa::input
