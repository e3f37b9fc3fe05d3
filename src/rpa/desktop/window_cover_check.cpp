// WindowCover::uncover_target, the check before an action: phase A moves the target's windows to move aside,
// phase B takes the focus back from another application, phase C sends the windows of other applications kept
// on top over the target's foreground window to the bottom (and hides those that come back), phase D takes the
// focus off a window to move aside.
#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <ranges>
#include <source_location>

#include <fmt/format.h>

#include "base/try.h"
#include "logs/log.h"
#include "logs/throttle.h"
#include "logs/throttle_sites.h"
#include "rpa/desktop/window_cover.h"

namespace larkspire::rpa::desktop {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view log_target = "rpa";
constexpr auto settle_limit = 500ms;
constexpr auto settle_step = 10ms;
constexpr auto focus_wait = 150ms;
constexpr std::size_t max_focus_steals = 3;
constexpr int topmost_passes = 3;
constexpr std::int64_t off_screen_gap = 100;

std::int32_t clamped(std::int64_t value)
{
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int64_t right_of(Box const& box)
{
    return std::int64_t { box.x } + box.width;
}

std::int64_t bottom_of(Box const& box)
{
    return std::int64_t { box.y } + box.height;
}

bool overlap(Box const& a, Box const& b)
{
    return b.x < right_of(a) && a.x < right_of(b) && b.y < bottom_of(a) && a.y < bottom_of(b);
}

enum class Corner { TopLeft, TopRight, BottomLeft, BottomRight };

// The corner of the progress window comes last.
std::array<Corner, 4> corner_order(settings::ProgressPlacement placement)
{
    using enum Corner;
    switch (placement) {
    case settings::ProgressPlacement::TopRight:
        return { BottomLeft, TopLeft, BottomRight, TopRight };
    case settings::ProgressPlacement::TopLeft:
        return { BottomRight, TopRight, BottomLeft, TopLeft };
    case settings::ProgressPlacement::BottomRight:
        return { TopLeft, BottomLeft, TopRight, BottomRight };
    case settings::ProgressPlacement::BottomLeft:
        return { TopRight, BottomRight, TopLeft, BottomLeft };
    case settings::ProgressPlacement::Off:
        return { TopLeft, TopRight, BottomLeft, BottomRight };
    }
    return { TopLeft, TopRight, BottomLeft, BottomRight };
}

struct Place {
    WindowPosition position;
    std::string_view text;
};

Place corner_search(Box const& rect, std::vector<Box> const& areas, std::vector<Box> const& obstacles,
    settings::ProgressPlacement placement)
{
    std::vector<Box> ordered;
    std::ranges::copy_if(areas, std::back_inserter(ordered), [&](Box const& area) { return overlap(area, rect); });
    std::ranges::copy_if(areas, std::back_inserter(ordered), [&](Box const& area) { return !overlap(area, rect); });
    for (Box const& area : ordered) {
        for (Corner const corner : corner_order(placement)) {
            bool const left = corner == Corner::TopLeft || corner == Corner::BottomLeft;
            bool const top = corner == Corner::TopLeft || corner == Corner::TopRight;
            Box const candidate { left ? area.x : clamped(right_of(area) - rect.width),
                top ? area.y : clamped(bottom_of(area) - rect.height), rect.width, rect.height };
            if (std::ranges::none_of(obstacles, [&](Box const& obstacle) { return overlap(candidate, obstacle); }))
                return Place { { candidate.x, candidate.y }, "beside the application" };
        }
    }
    std::int64_t right = right_of(rect);
    if (!areas.empty())
        right = std::ranges::max(areas | std::views::transform(right_of));
    return Place { { clamped(right + off_screen_gap), rect.y },
        "off the screen, no place beside the application is free" };
}

// The cover's three throttled messages share one limiter; a repeat is told by the place and the message alone.
void warn_throttled(std::source_location location, std::string_view message, std::optional<std::string> detail)
{
    logs::log_throttled(
        logs::sites::window_cover, location, message, detail ? std::optional<std::string_view>(*detail) : std::nullopt);
}

} // namespace

// The state of one check: its copies of the target and the conditions, and what it has changed.
struct WindowCover::Check {
    WindowCover& cover;
    StopSignal const& stop;
    std::chrono::nanoseconds active_time;
    OwnInputRunner const& run_own_input;
    ProcessInfo target;
    settings::ProgressPlacement placement;
    std::vector<MoveAsideCondition> conditions;

    WindowOps& ops() { return *cover.m_ops; }

    bool restored()
    {
        std::lock_guard lock(cover.m_mutex);
        return cover.m_state.restored;
    }

    TargetRelation relation_of(WindowRef const& window) { return cover.relation(window.hwnd, window.pid, target); }

    bool in_left_alone(WindowRef const& window)
    {
        std::lock_guard lock(cover.m_mutex);
        return std::ranges::find(cover.m_state.left_alone, window) != cover.m_state.left_alone.end();
    }

    void leave_alone(WindowRef const& window)
    {
        std::lock_guard lock(cover.m_mutex);
        if (std::ranges::find(cover.m_state.left_alone, window) == cover.m_state.left_alone.end())
            cover.m_state.left_alone.push_back(window);
    }

    // "Venster '{}' van {} blijft voor '{}' staan".
    std::unexpected<api::HostError> stays_in_front(DesktopWindow window, std::string_view title)
    {
        auto const info = ops().window_info(window);
        return api::internal_error(fmt::format(
            "Venster '{}' van {} blijft voor '{}' staan", info ? info->title : "", info ? info->app : "", title));
    }

    // The target's window to bring forward instead of w: its visible popup, unless that is one to move aside.
    std::optional<WindowInfo> window_to_activate(DesktopWindow window)
    {
        DesktopWindow const popup = ops().root_popup(window);
        DesktopWindow const chosen = popup != window && cover.should_move_aside(popup) ? window : popup;
        if (auto info = ops().window_info(chosen))
            return info;
        return ops().window_info(window);
    }

    // Phase A: true when a window was moved.
    bool move_aside()
    {
        if (conditions.empty())
            return false;
        struct Candidate {
            WindowRef window;
            Box rect;
        };
        std::vector<Candidate> candidates;
        std::vector<Box> obstacles;
        for (WindowRef const& window : ops().visible_windows()) {
            if (!ops().is_shown(window.hwnd))
                continue;
            std::string const title = ops().title(window.hwnd);
            bool const matches = std::ranges::any_of(
                conditions, [&](MoveAsideCondition const& condition) { return title_matches(condition, title); });
            if (matches) {
                // Windows of other applications are never moved aside.
                if (relation_of(window) != TargetRelation::Target)
                    continue;
                if (auto rect = ops().window_rect(window.hwnd))
                    candidates.push_back(Candidate { window, *rect });
            } else if (window.pid == target.pid) {
                if (auto bounds = ops().frame_bounds(window.hwnd))
                    obstacles.push_back(*bounds);
            }
        }
        std::vector<Candidate> to_move;
        std::vector<Box> staying;
        for (auto const& candidate : candidates) {
            if (std::ranges::any_of(obstacles, [&](Box const& obstacle) { return overlap(candidate.rect, obstacle); }))
                to_move.push_back(candidate);
            else
                staying.push_back(candidate.rect);
        }
        if (to_move.empty())
            return false;
        obstacles.insert(obstacles.end(), staying.begin(), staying.end());
        auto const areas = ops().work_areas();

        struct Noted {
            WindowRef window;
            WindowPosition old;
        };
        std::vector<Noted> noted;
        for (auto const& [window, rect] : to_move) {
            if (restored())
                break;
            if (in_left_alone(window) || stop.is_stopped())
                continue;
            Place const place = corner_search(rect, areas, obstacles, placement);
            std::string const description = ops().describe(window.hwnd);
            if (auto moved = ops().move_to(window.hwnd, place.position.x, place.position.y); !moved) {
                LOG_WARNING(log_target, "Window not moved aside, error {}: {}", moved.error().message, description);
                leave_alone(window);
                continue;
            }
            WindowPosition const old { rect.x, rect.y };
            std::string const text = fmt::format("{} from ({}, {}) to ({}, {}), {}", description, old.x, old.y,
                place.position.x, place.position.y, place.text);
            bool again = false;
            {
                std::lock_guard lock(cover.m_mutex);
                auto& moved = cover.m_state.moved;
                auto found = std::ranges::find_if(
                    moved, [&](MovedWindow const& m) { return m.hwnd == window.hwnd && m.pid == window.pid; });
                if (found != moved.end()) {
                    found->before_move = old;
                    found->moved_to = place.position;
                    again = true;
                } else {
                    moved.push_back(MovedWindow { description, window.hwnd, window.pid, old, old, place.position, 0 });
                }
            }
            if (again)
                warn_throttled(std::source_location::current(), "Window moved aside again:", text);
            else
                LOG_INFO(log_target, "Window moved aside: {}", text);
            obstacles.push_back(Box { place.position.x, place.position.y, rect.width, rect.height });
            noted.push_back(Noted { window, old });
        }

        auto const still_at_old = [&](Noted const& n) {
            auto const rect = ops().window_rect(n.window.hwnd);
            return rect && rect->x == n.old.x && rect->y == n.old.y;
        };
        auto const wait_start = std::chrono::steady_clock::now();
        while (
            std::ranges::any_of(noted, still_at_old) && std::chrono::steady_clock::now() - wait_start < settle_limit) {
            if (!stop.sleep(settle_step))
                break; // The stop surfaces at the next stop-aware sleep.
        }
        if (!stop.is_stopped()) {
            for (auto const& n : noted) {
                auto const rect = ops().window_rect(n.window.hwnd);
                bool const stuck = rect && rect->x == n.old.x && rect->y == n.old.y;
                std::optional<std::string> given_up;
                {
                    std::lock_guard lock(cover.m_mutex);
                    auto& moved = cover.m_state.moved;
                    auto found = std::ranges::find(moved, n.window.hwnd, &MovedWindow::hwnd);
                    if (found == moved.end())
                        continue;
                    if (!stuck) {
                        found->stuck_count = 0;
                        // Where it landed: a window manager may keep part of it on the screen, and moving it
                        // back must still know it for the cover's own placement.
                        if (rect)
                            found->moved_to = WindowPosition { rect->x, rect->y };
                    } else {
                        if (found->stuck_count < std::numeric_limits<std::uint64_t>::max())
                            ++found->stuck_count;
                        if (found->stuck_count > 2) {
                            given_up = found->description;
                            if (std::ranges::find(cover.m_state.left_alone, n.window) == cover.m_state.left_alone.end())
                                cover.m_state.left_alone.push_back(n.window);
                        }
                    }
                }
                if (given_up)
                    LOG_WARNING(log_target, "Window doesn't move aside, it is left alone: {}", *given_up);
            }
        }
        return !noted.empty();
    }

    // Phases B and C: whether they changed the desktop.
    api::HostResult<bool> focus_and_uncover()
    {
        auto foreground = ops().foreground_window();
        if (!foreground)
            return false;
        TargetRelation relation = relation_of(*foreground);
        bool activated = false;
        if (relation == TargetRelation::Other) {
            TRY(api::from_stop(stop.sleep(focus_wait)));
            foreground = ops().foreground_window();
            if (!foreground)
                return false;
            relation = relation_of(*foreground);
            if (relation == TargetRelation::Other) {
                std::string const description = ops().describe(foreground->hwnd);
                auto const info = ops().process_info(foreground->hwnd);
                std::string const folder = info && info->folder ? *info->folder : "an unknown folder";
                std::optional<WindowInfo> chosen;
                for (WindowRef const& window : ops().visible_windows()) {
                    if (relation_of(window) == TargetRelation::Target && !cover.should_move_aside(window.hwnd)) {
                        chosen = window_to_activate(window.hwnd);
                        break;
                    }
                }
                if (!chosen) {
                    warn_throttled(std::source_location::current(),
                        fmt::format("Covering window took the focus: {} in {}, the target application has no window "
                                    "to activate",
                            description, folder),
                        std::nullopt);
                    return false;
                }
                if (cover.note_focus_steal(foreground->hwnd, active_time) > max_focus_steals)
                    return stays_in_front(foreground->hwnd, chosen->title);
                if (ops().activate(*chosen, run_own_input)) {
                    LOG_INFO(log_target, "Covering window took the focus: {} in {}, activated {} again", description,
                        folder, chosen->title);
                } else {
                    LOG_WARNING(log_target, "Covering window took the focus: {} in {}, {} did not come to the front",
                        description, folder, chosen->title);
                }
                activated = true;
                foreground = ops().foreground_window();
                if (!foreground)
                    return true;
                relation = relation_of(*foreground);
                if (relation == TargetRelation::Other)
                    return stays_in_front(foreground->hwnd, chosen->title);
            }
        }
        if (relation == TargetRelation::Ignore)
            return activated;
        return TRY(uncover(*foreground)) || activated;
    }

    // Phase C for the target's foreground window.
    api::HostResult<bool> uncover(WindowRef const& foreground)
    {
        for (int pass = 1; pass <= topmost_passes; ++pass) {
            std::vector<WindowRef> handled;
            for (WindowRef const& window : ops().topmost_over(foreground.hwnd)) {
                if (stop.is_stopped() || restored())
                    break;
                if (ops().is_shell_process(window.pid) || relation_of(window) != TargetRelation::Other)
                    continue;
                std::optional<CoveringWindow> recorded;
                bool left_alone = false;
                {
                    std::lock_guard lock(cover.m_mutex);
                    auto const& covering = cover.m_state.covering;
                    auto found = std::ranges::find_if(covering,
                        [&](CoveringWindow const& c) { return c.hwnd == window.hwnd && c.pid == window.pid; });
                    if (found != covering.end())
                        recorded = *found;
                    left_alone = std::ranges::find(cover.m_state.left_alone, window) != cover.m_state.left_alone.end();
                }
                if (left_alone)
                    continue;
                auto const foreground_info = ops().window_info(foreground.hwnd);
                std::string const foreground_title = foreground_info ? foreground_info->title : "";
                if (!recorded) {
                    std::string const description = ops().describe(window.hwnd);
                    if (auto sent = ops().send_to_bottom(window.hwnd); !sent) {
                        LOG_WARNING(log_target, "Covering window not removed, error {}: {}, covers {}",
                            sent.error().message, description, foreground_title);
                        leave_alone(window);
                        continue;
                    }
                    LOG_INFO(log_target, "Covering window sent to back: {}, covered {}", description, foreground_title);
                    {
                        std::lock_guard lock(cover.m_mutex);
                        cover.m_state.covering.push_back(
                            CoveringWindow { description, window.hwnd, window.pid, false });
                    }
                    handled.push_back(window);
                } else if (recorded->hidden) {
                    return stays_in_front(window.hwnd, foreground_title);
                } else if (auto hidden = ops().hide(window.hwnd); !hidden) {
                    LOG_WARNING(log_target, "Covering window not removed, error {}: {}, covers {}",
                        hidden.error().message, recorded->description, foreground_title);
                    leave_alone(window);
                } else {
                    LOG_WARNING(log_target, "Covering window hidden, it was on top again after it was sent to back: {}",
                        recorded->description);
                    bool still_recorded = false;
                    {
                        std::lock_guard lock(cover.m_mutex);
                        for (auto& c : cover.m_state.covering) {
                            if (c.hwnd == window.hwnd && c.pid == window.pid) {
                                c.hidden = true;
                                still_recorded = true;
                            }
                        }
                    }
                    // A restore took the list meanwhile: nobody would show it again.
                    if (!still_recorded) {
                        if (auto shown = ops().show_no_activate(window.hwnd); !shown)
                            LOG_WARNING(log_target, "Covering window not shown again, error {}: {}",
                                shown.error().message, recorded->description);
                    }
                    handled.push_back(window);
                }
            }
            if (handled.empty())
                return pass > 1;
            auto const wait_start = std::chrono::steady_clock::now();
            auto const still_over = [&] {
                auto const over = ops().topmost_over(foreground.hwnd);
                return std::ranges::any_of(
                    handled, [&](WindowRef const& w) { return std::ranges::find(over, w) != over.end(); });
            };
            while (still_over() && std::chrono::steady_clock::now() - wait_start < settle_limit) {
                if (!stop.sleep(settle_step))
                    break;
            }
        }
        return true;
    }

    bool is_to_move_of_target(std::optional<WindowRef> const& window)
    {
        return window && cover.should_move_aside(window->hwnd) && relation_of(*window) == TargetRelation::Target;
    }

    // Phase D: true when it took the focus off a window to move aside.
    api::HostResult<bool> keep_focus_off(bool changed)
    {
        {
            std::lock_guard lock(cover.m_mutex);
            if (cover.m_state.conditions.empty())
                return false;
        }
        if (stop.is_stopped())
            return false;
        auto const foreground = ops().foreground_window();
        if (!is_to_move_of_target(foreground))
            return false;
        std::string const description = ops().describe(foreground->hwnd);
        if (!changed) {
            std::size_t const count = cover.note_focus_steal(foreground->hwnd, active_time);
            if (count > max_focus_steals)
                return api::internal_error(fmt::format("The window that is moved aside takes the keyboard focus "
                                                       "again and again: {}, {} times within {} seconds",
                    description, count, 10));
        }
        std::string activated_text = "no other window of the target application";
        for (WindowRef const& window : ops().visible_windows()) {
            if (window.pid != target.pid || !ops().is_shown(window.hwnd) || cover.should_move_aside(window.hwnd))
                continue;
            if (auto chosen = window_to_activate(window.hwnd)) {
                ops().activate(*chosen, run_own_input);
                activated_text = chosen->title;
            }
            break;
        }
        auto const wait_start = std::chrono::steady_clock::now();
        while (is_to_move_of_target(ops().foreground_window())
            && std::chrono::steady_clock::now() - wait_start < settle_limit)
            TRY(api::from_stop(stop.sleep(settle_step)));
        if (is_to_move_of_target(ops().foreground_window())) {
            return api::internal_error(
                fmt::format("The window that is moved aside keeps the keyboard focus: {}, tried to activate {}",
                    description, activated_text));
        }
        warn_throttled(std::source_location::current(),
            "Window to move aside had the focus:", fmt::format("{}, activated {}", description, activated_text));
        return true;
    }

    api::HostResult<bool> run()
    {
        bool const moved = move_aside();
        bool const changed = TRY(focus_and_uncover());
        bool const refocused = TRY(keep_focus_off(changed));
        return moved || changed || refocused;
    }
};

api::HostResult<bool> WindowCover::uncover_target(
    StopSignal const& stop, std::chrono::nanoseconds active_time, OwnInputRunner const& run_own_input)
{
    Check check { *this, stop, active_time, run_own_input, {}, {}, {} };
    {
        std::lock_guard lock(m_mutex);
        if (m_state.restored || !m_state.target)
            return false;
        check.target = *m_state.target;
    }
    if (stop.is_stopped())
        return false;
    auto const start = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(m_mutex);
        check.conditions = m_state.conditions;
        check.placement = m_state.placement;
    }
    auto result = check.run();

    auto const took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    bool restored_meanwhile = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state.check_count < std::numeric_limits<std::uint32_t>::max())
            ++m_state.check_count;
        auto const room = std::chrono::nanoseconds::max() - m_state.check_time_total;
        m_state.check_time_total = took > room ? std::chrono::nanoseconds::max() : m_state.check_time_total + took;
        m_state.check_time_longest = std::max(m_state.check_time_longest, took);
        restored_meanwhile = m_state.restored;
    }
    if (restored_meanwhile)
        restore("restored during a check");
    return result;
}

} // namespace larkspire::rpa::desktop
