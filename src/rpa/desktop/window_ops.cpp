#include "rpa/desktop/window_ops.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/unicode.h"

namespace larkspire::rpa::desktop {

namespace {

// Strict: rectangles that only touch don't overlap. In 64 bits, so that no far edge wraps.
bool overlap(Box const& a, Box const& b)
{
    auto const right = [](Box const& box) { return std::int64_t { box.x } + box.width; };
    auto const bottom = [](Box const& box) { return std::int64_t { box.y } + box.height; };
    return b.x < right(a) && a.x < right(b) && b.y < bottom(a) && a.y < bottom(b);
}

// The cause of a seam's "Failed to <action>: <cause>", which is what the cover's messages show as the error.
WindowChange cause_only(Result<> outcome)
{
    if (outcome)
        return {};
    std::string const& message = outcome.error().message;
    auto const colon = message.find(": ");
    return error_text(colon == std::string::npos ? message : message.substr(colon + 2));
}

} // namespace

std::string lower_case(std::string_view text)
{
    return larkspire::lower_case(text);
}

SysWindowOps::SysWindowOps(
    std::shared_ptr<Windows> windows, std::shared_ptr<platform::Screen> screen, std::uint32_t own_pid)
    : m_windows(std::move(windows))
    , m_screen(std::move(screen))
    , m_own_pid(own_pid)
{
}

std::optional<WindowRef> SysWindowOps::foreground_window()
{
    auto const window = desktop().foreground();
    if (!window)
        return std::nullopt;
    return WindowRef { *window, desktop().process_id(*window) };
}

std::optional<WindowInfo> SysWindowOps::window_info(DesktopWindow window)
{
    return m_windows->window_info(window);
}

std::optional<ProcessInfo> SysWindowOps::process_info(DesktopWindow window)
{
    std::uint32_t const pid = desktop().process_id(window);
    if (pid == 0)
        return std::nullopt;
    ProcessInfo info { .pid = pid, .owner_pids = {}, .folder = std::nullopt };
    for (auto owner = desktop().owner(window); owner && info.owner_pids.size() < max_owner_pids;
         owner = desktop().owner(*owner))
        info.owner_pids.push_back(desktop().process_id(*owner));
    if (auto const path = m_windows->process_image_path(pid)) {
        if (auto const slash = path->rfind('/'); slash != std::string::npos)
            info.folder = lower_case(std::string_view(*path).substr(0, slash));
    }
    return info;
}

DesktopWindow SysWindowOps::root_popup(DesktopWindow window)
{
    DesktopWindow root = window;
    for (std::size_t step = 0; step < 64; ++step) {
        auto const owner = desktop().owner(root);
        if (!owner)
            break;
        root = *owner;
    }
    // The stacking order stands for the order of activation: the topmost of the root and its popups was active
    // last.
    for (DesktopWindow const candidate : desktop().windows()) {
        if (candidate != root && desktop().owner(candidate) != root)
            continue;
        if (desktop().state(candidate).visible)
            return candidate;
        if (candidate == root)
            break;
    }
    return window;
}

bool SysWindowOps::is_own_process(std::uint32_t pid)
{
    return pid == m_own_pid;
}

bool SysWindowOps::is_shell_process(std::uint32_t pid)
{
    std::uint32_t const shell = desktop().shell_process();
    return shell != 0 && shell == pid;
}

std::vector<WindowRef> SysWindowOps::visible_windows()
{
    std::vector<WindowRef> list;
    for (DesktopWindow const window : desktop().windows()) {
        auto const state = desktop().state(window);
        if (!state.visible || state.on_other_desktop || desktop().title(window).empty())
            continue;
        list.push_back(WindowRef { window, desktop().process_id(window) });
    }
    return list;
}

std::vector<WindowRef> SysWindowOps::topmost_over(DesktopWindow window)
{
    auto const bounds = frame_bounds(window);
    if (!bounds)
        return {};
    std::vector<WindowRef> collected;
    for (DesktopWindow const other : desktop().windows()) {
        if (other == window)
            return collected;
        auto const state = desktop().state(other);
        if (!state.above || !state.visible || state.minimized || state.on_other_desktop)
            continue;
        auto const other_bounds = frame_bounds(other);
        if (!other_bounds || !overlap(*other_bounds, *bounds))
            continue;
        collected.push_back(WindowRef { other, desktop().process_id(other) });
    }
    return {}; // Not a top-level window.
}

std::string SysWindowOps::describe(DesktopWindow window)
{
    std::uint32_t const pid = desktop().process_id(window);
    auto const bounds = frame_bounds(window);
    return fmt::format("{} of {} (pid {}, class {}, {})", desktop().title(window),
        m_windows->process_name(pid).value_or("unknown"), pid, desktop().class_name(window),
        bounds ? fmt::format("{}", *bounds) : std::string("no area"));
}

bool SysWindowOps::activate(WindowInfo const& window, OwnInputRunner const& run_own_input)
{
    return m_windows->window_activate(window, run_own_input);
}

WindowChange SysWindowOps::send_to_bottom(DesktopWindow window)
{
    return cause_only(desktop().send_to_bottom(window));
}

WindowChange SysWindowOps::set_topmost(DesktopWindow window)
{
    return cause_only(desktop().set_above(window));
}

WindowChange SysWindowOps::hide(DesktopWindow window)
{
    return cause_only(desktop().hide(window));
}

WindowChange SysWindowOps::show_no_activate(DesktopWindow window)
{
    return cause_only(desktop().show_quietly(window));
}

bool SysWindowOps::belongs_to(DesktopWindow window, std::uint32_t pid)
{
    return desktop().state(window).exists && desktop().process_id(window) == pid;
}

std::string SysWindowOps::title(DesktopWindow window)
{
    return desktop().title(window);
}

bool SysWindowOps::is_shown(DesktopWindow window)
{
    auto const state = desktop().state(window);
    return state.visible && !state.minimized && !state.on_other_desktop;
}

std::optional<Box> SysWindowOps::frame_bounds(DesktopWindow window)
{
    if (auto const visible = desktop().visible_rect(window))
        return *visible;
    return window_rect(window);
}

std::optional<Box> SysWindowOps::window_rect(DesktopWindow window)
{
    auto const outer = desktop().outer_rect(window);
    return outer;
}

std::vector<Box> SysWindowOps::work_areas()
{
    std::vector<Box> areas;
    if (!m_screen)
        return areas;
    auto monitors = m_screen->monitors();
    if (!monitors)
        return areas;
    for (auto const& monitor : *monitors)
        areas.push_back(
            Box { monitor.work_area.x, monitor.work_area.y, monitor.work_area.width, monitor.work_area.height });
    return areas;
}

WindowChange SysWindowOps::move_to(DesktopWindow window, std::int32_t x, std::int32_t y)
{
    return cause_only(desktop().move(window, x, y));
}

} // namespace larkspire::rpa::desktop
