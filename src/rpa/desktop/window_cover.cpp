#include "rpa/desktop/window_cover.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ranges>

#include "logs/log.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::desktop {

namespace {

constexpr std::string_view log_target = "rpa";
constexpr auto focus_steal_window = std::chrono::seconds(10);
constexpr std::int64_t still_moved_distance = 32;

} // namespace

std::shared_ptr<WindowCover> window_cover_of(RpaContext const& context)
{
    return std::dynamic_pointer_cast<WindowCover>(context.window_cover());
}

WindowCover::WindowCover(std::shared_ptr<WindowOps> ops)
    : m_ops(std::move(ops))
{
}

CoverState WindowCover::state() const
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

std::uint64_t WindowCover::begin_execution(settings::ProgressPlacement placement)
{
    std::lock_guard lock(m_mutex);
    m_state.target.reset();
    m_state.conditions.clear();
    m_state.placement = placement;
    m_state.focus_steals.clear();
    m_state.restored = false;
    if (m_state.generation < std::numeric_limits<std::uint64_t>::max())
        ++m_state.generation;
    return m_state.generation;
}

CoverStatistics WindowCover::take_check_stats()
{
    std::lock_guard lock(m_mutex);
    CoverStatistics const statistics { m_state.check_count, m_state.check_time_total, m_state.check_time_longest };
    m_state.check_count = 0;
    m_state.check_time_total = {};
    m_state.check_time_longest = {};
    return statistics;
}

void WindowCover::set_target(DesktopWindow window)
{
    auto info = m_ops->process_info(window);
    if (info && logs::enabled(logs::Level::Debug, log_target)) {
        LOG_DEBUG(log_target, "Covering window target: {} in {}", m_ops->describe(window),
            info->folder.value_or("an unknown folder"));
    }
    std::lock_guard lock(m_mutex);
    m_state.target = std::move(info);
}

std::optional<ProcessInfo> WindowCover::target() const
{
    std::lock_guard lock(m_mutex);
    return m_state.target;
}

void WindowCover::restore_target(std::optional<ProcessInfo> target)
{
    std::lock_guard lock(m_mutex);
    m_state.target = std::move(target);
}

void WindowCover::clear_target()
{
    bool had_target = false;
    {
        std::lock_guard lock(m_mutex);
        had_target = m_state.target.has_value();
        m_state.target.reset();
    }
    if (had_target)
        LOG_INFO(log_target, "Covering window target cleared by the script");
}

void WindowCover::add_move_aside(MoveAsideCondition condition)
{
    std::lock_guard lock(m_mutex);
    if (std::ranges::find(m_state.conditions, condition) == m_state.conditions.end())
        m_state.conditions.push_back(std::move(condition));
}

void WindowCover::clear_move_aside()
{
    std::vector<MovedWindow> moved;
    {
        std::lock_guard lock(m_mutex);
        m_state.conditions.clear();
        moved = std::exchange(m_state.moved, {});
    }
    move_back(std::move(moved), "cleared by the script");
}

bool WindowCover::should_move_aside(DesktopWindow window)
{
    std::string const title = m_ops->title(window);
    std::lock_guard lock(m_mutex);
    return std::ranges::any_of(
        m_state.conditions, [&](MoveAsideCondition const& condition) { return title_matches(condition, title); });
}

bool WindowCover::title_matches(MoveAsideCondition const& condition, std::string_view title)
{
    std::string lowered;
    if (condition.ignore_case) {
        lowered = lower_case(title);
        title = lowered;
    }
    std::string_view const text = condition.text;
    switch (condition.kind) {
    case MoveAsideKind::Equals:
        return title == text;
    case MoveAsideKind::Contains:
        return title.find(text) != std::string_view::npos;
    case MoveAsideKind::StartsWith:
        return title.starts_with(text);
    case MoveAsideKind::EndsWith:
        return title.ends_with(text);
    }
    return false;
}

TargetRelation WindowCover::relation(DesktopWindow window, std::uint32_t pid, ProcessInfo const& target)
{
    if (pid == target.pid)
        return TargetRelation::Target;
    if (m_ops->is_own_process(pid))
        return TargetRelation::Ignore;
    auto const info = m_ops->process_info(window);
    if (!info)
        return TargetRelation::Ignore;
    if (std::ranges::find(info->owner_pids, target.pid) != info->owner_pids.end())
        return TargetRelation::Target;
    if (std::ranges::find(target.owner_pids, info->pid) != target.owner_pids.end())
        return TargetRelation::Target;
    if (info->pid == target.pid)
        return TargetRelation::Target;
    if (!info->folder || !target.folder)
        return TargetRelation::Ignore;
    return *info->folder == *target.folder ? TargetRelation::Target : TargetRelation::Other;
}

std::size_t WindowCover::note_focus_steal(DesktopWindow window, std::chrono::nanoseconds at)
{
    std::lock_guard lock(m_mutex);
    std::erase_if(m_state.focus_steals, [&](FocusSteal const& steal) { return at - steal.at > focus_steal_window; });
    m_state.focus_steals.push_back(FocusSteal { window, at });
    return static_cast<std::size_t>(std::ranges::count(m_state.focus_steals, window, &FocusSteal::hwnd));
}

void WindowCover::restore(std::string_view reason, std::optional<std::uint64_t> generation)
{
    std::vector<CoveringWindow> covering;
    std::vector<MovedWindow> moved;
    {
        std::lock_guard lock(m_mutex);
        m_state.left_alone.clear();
        if (!generation || *generation == m_state.generation)
            m_state.restored = true;
        covering = std::exchange(m_state.covering, {});
        moved = std::exchange(m_state.moved, {});
    }
    move_back(std::move(moved), reason);
    // Each was on top when it was sent back; the last one first, so that the first sent back ends on top.
    for (auto const& window : covering | std::views::reverse) {
        if (!m_ops->belongs_to(window.hwnd, window.pid)) {
            LOG_INFO(log_target, "Covering window not restored, it was closed: {}", window.description);
            continue;
        }
        if (window.hidden) {
            if (auto shown = m_ops->show_no_activate(window.hwnd); !shown) {
                LOG_WARNING(log_target, "Covering window not shown again, error {}: {}", shown.error().message,
                    window.description);
                continue;
            }
        }
        if (auto topped = m_ops->set_topmost(window.hwnd); !topped) {
            LOG_WARNING(
                log_target, "Covering window not restored, error {}: {}", topped.error().message, window.description);
        } else {
            LOG_INFO(log_target, "Covering window restored on top: {} ({})", window.description, reason);
        }
    }
}

void WindowCover::move_back(std::vector<MovedWindow> windows, std::string_view reason)
{
    for (auto const& window : windows) {
        if (!m_ops->belongs_to(window.hwnd, window.pid)) {
            LOG_INFO(log_target, "Window not moved back, it was closed: {}", window.description);
            continue;
        }
        auto const rect = m_ops->window_rect(window.hwnd);
        bool const still_put = rect
            && ((rect->x == window.before_move.x && rect->y == window.before_move.y)
                || (std::llabs(std::int64_t { rect->x } - window.moved_to.x) <= still_moved_distance
                    && std::llabs(std::int64_t { rect->y } - window.moved_to.y) <= still_moved_distance));
        if (!still_put) {
            LOG_INFO(
                log_target, "Window not moved back, it is no longer where it was moved to: {}", window.description);
            continue;
        }
        if (auto moved = m_ops->move_to(window.hwnd, window.home.x, window.home.y); !moved) {
            LOG_WARNING(log_target, "Window not moved back, error {}: {}", moved.error().message, window.description);
        } else {
            LOG_INFO(log_target, "Window moved back to ({}, {}): {} ({})", window.home.x, window.home.y,
                window.description, reason);
        }
    }
}

} // namespace larkspire::rpa::desktop
