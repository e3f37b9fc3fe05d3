// An in-memory desktop behind the window operations, for the cover's decisions in the cases a real desktop makes
// hard to stage: moves that land late or never, refusals, windows that come back on top, focus thieves. Windows
// are kept topmost first; every changing call is recorded. Any thread (one lock).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rpa/desktop/window_ops.h"

namespace larkspire::test {

using rpa::desktop::DesktopWindow;
using rpa::desktop::ProcessInfo;
using rpa::desktop::WindowChange;
using rpa::desktop::WindowInfo;
using rpa::desktop::WindowRef;

struct FakeWindow {
    DesktopWindow hwnd = 0;
    std::uint32_t pid = 0;
    std::string title {};
    Box rect {};                 // The outer rectangle.
    std::optional<Box> frame {}; // What the user sees; the rectangle when none.
    bool shown = true;
    bool topmost = false;
    bool exists = true;
    std::vector<std::uint32_t> owner_pids {};
    DesktopWindow popup = 0; // The root popup, when another.
    // A move lands after this many reads of the rectangle; -1: never.
    int move_lag = 0;
    // Every change of this window fails with this reason.
    std::optional<std::string> refuse {};
    // Sending it back or hiding it is accepted, and it stays where it is all the same.
    bool stubborn = false;
    // A move lands here whatever was asked (as where a window manager keeps part of it on the screen).
    std::optional<rpa::desktop::WindowPosition> lands_at {};

    // Of a move that has not landed yet.
    std::optional<rpa::desktop::WindowPosition> pending {};
    int reads_left = 0;
};

class FakeWindowOps final : public rpa::desktop::WindowOps {
public:
    std::uint32_t own_pid = 1;
    std::uint32_t shell_pid = 0;
    std::vector<Box> areas { Box { 0, 0, 1920, 1080 } };
    // Whoever takes the foreground right after an activation; none: the activated window has it.
    std::optional<DesktopWindow> thief;
    // Runs (outside the lock) at each move_to, before the move is recorded.
    std::function<void()> on_move;

    void add(FakeWindow window)
    {
        std::lock_guard lock(m_mutex);
        m_windows.push_back(std::move(window));
    }
    void set_folder(std::uint32_t pid, std::optional<std::string> folder)
    {
        std::lock_guard lock(m_mutex);
        m_folders[pid] = std::move(folder);
    }
    void set_foreground(std::optional<DesktopWindow> window)
    {
        std::lock_guard lock(m_mutex);
        m_foreground = window;
    }
    FakeWindow window(DesktopWindow hwnd)
    {
        std::lock_guard lock(m_mutex);
        return *find(hwnd);
    }
    template <typename Change> void change(DesktopWindow hwnd, Change&& change)
    {
        std::lock_guard lock(m_mutex);
        change(*find(hwnd));
    }
    std::vector<std::string> changes()
    {
        std::lock_guard lock(m_mutex);
        return m_changes;
    }
    std::vector<DesktopWindow> stacking()
    {
        std::lock_guard lock(m_mutex);
        std::vector<DesktopWindow> list;
        for (auto const& w : m_windows)
            list.push_back(w.hwnd);
        return list;
    }

    std::optional<WindowRef> foreground_window() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_foreground)
            return std::nullopt;
        auto* w = find(*m_foreground);
        if (w == nullptr || !w->exists)
            return std::nullopt;
        return WindowRef { w->hwnd, w->pid };
    }
    std::optional<WindowInfo> window_info(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists)
            return std::nullopt;
        return WindowInfo { w->title, fmt::format("app{}", w->pid), w->hwnd, w->pid };
    }
    std::optional<ProcessInfo> process_info(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists || w->pid == 0)
            return std::nullopt;
        auto folder = m_folders.find(w->pid);
        return ProcessInfo { w->pid, w->owner_pids,
            folder == m_folders.end() ? std::optional<std::string>() : folder->second };
    }
    DesktopWindow root_popup(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        return w != nullptr && w->popup != 0 ? w->popup : hwnd;
    }
    bool is_own_process(std::uint32_t pid) override { return pid == own_pid; }
    bool is_shell_process(std::uint32_t pid) override { return shell_pid != 0 && pid == shell_pid; }
    std::vector<WindowRef> visible_windows() override
    {
        std::lock_guard lock(m_mutex);
        std::vector<WindowRef> list;
        for (auto const& w : m_windows) {
            if (w.exists && w.shown && !w.title.empty())
                list.push_back(WindowRef { w.hwnd, w.pid });
        }
        return list;
    }
    std::vector<WindowRef> topmost_over(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* target = find(hwnd);
        if (target == nullptr || !target->exists)
            return {};
        Box const bounds = target->frame.value_or(target->rect);
        std::vector<WindowRef> list;
        for (auto const& w : m_windows) {
            if (w.hwnd == hwnd)
                return list;
            Box const other = w.frame.value_or(w.rect);
            if (w.exists && w.topmost && w.shown && other.x < bounds.x + bounds.width
                && bounds.x < other.x + other.width && other.y < bounds.y + bounds.height
                && bounds.y < other.y + other.height)
                list.push_back(WindowRef { w.hwnd, w.pid });
        }
        return {};
    }
    std::string describe(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists)
            return " of unknown (pid 0, class , no area)";
        return fmt::format(
            "{} of app{} (pid {}, class Fake, {})", w->title, w->pid, w->pid, w->frame.value_or(w->rect));
    }
    bool activate(WindowInfo const& info, rpa::desktop::OwnInputRunner const&) override
    {
        std::lock_guard lock(m_mutex);
        m_changes.push_back(fmt::format("activate {}", info.hwnd));
        m_foreground = thief ? *thief : info.hwnd;
        return !thief;
    }
    WindowChange send_to_bottom(DesktopWindow hwnd) override
    {
        return changing(hwnd, "send_to_bottom", [this](FakeWindow& w) {
            if (w.stubborn)
                return;
            w.topmost = false;
            FakeWindow moved = w;
            std::erase_if(m_windows, [&](FakeWindow const& o) { return o.hwnd == moved.hwnd; });
            m_windows.push_back(moved);
        });
    }
    WindowChange set_topmost(DesktopWindow hwnd) override
    {
        return changing(hwnd, "set_topmost", [this](FakeWindow& w) {
            w.topmost = true;
            FakeWindow moved = w;
            std::erase_if(m_windows, [&](FakeWindow const& o) { return o.hwnd == moved.hwnd; });
            m_windows.insert(m_windows.begin(), moved);
        });
    }
    WindowChange hide(DesktopWindow hwnd) override
    {
        return changing(hwnd, "hide", [](FakeWindow& w) {
            if (!w.stubborn)
                w.shown = false;
        });
    }
    WindowChange show_no_activate(DesktopWindow hwnd) override
    {
        return changing(hwnd, "show_no_activate", [](FakeWindow& w) { w.shown = true; });
    }
    bool belongs_to(DesktopWindow hwnd, std::uint32_t pid) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        return w != nullptr && w->exists && w->pid == pid;
    }
    std::string title(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        return w != nullptr && w->exists ? w->title : std::string();
    }
    bool is_shown(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        return w != nullptr && w->exists && w->shown;
    }
    std::optional<Box> frame_bounds(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists)
            return std::nullopt;
        return w->frame.value_or(w->rect);
    }
    std::optional<Box> window_rect(DesktopWindow hwnd) override
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists)
            return std::nullopt;
        if (w->pending && w->reads_left >= 0 && w->reads_left-- == 0) {
            w->rect.x = w->pending->x;
            w->rect.y = w->pending->y;
            w->pending.reset();
        }
        return w->rect;
    }
    std::vector<Box> work_areas() override { return areas; }
    WindowChange move_to(DesktopWindow hwnd, std::int32_t x, std::int32_t y) override
    {
        if (on_move)
            on_move();
        return changing(hwnd, fmt::format("move_to {},{}", x, y), [&](FakeWindow& w) {
            if (w.lands_at) {
                x = w.lands_at->x;
                y = w.lands_at->y;
                w.lands_at.reset();
            }
            if (w.move_lag == 0) {
                w.rect.x = x;
                w.rect.y = y;
            } else {
                w.pending = rpa::desktop::WindowPosition { x, y };
                w.reads_left = w.move_lag;
            }
        });
    }

private:
    FakeWindow* find(DesktopWindow hwnd)
    {
        auto found = std::ranges::find(m_windows, hwnd, &FakeWindow::hwnd);
        return found == m_windows.end() ? nullptr : &*found;
    }
    template <typename Apply> WindowChange changing(DesktopWindow hwnd, std::string const& what, Apply&& apply)
    {
        std::lock_guard lock(m_mutex);
        auto* w = find(hwnd);
        if (w == nullptr || !w->exists)
            return error_text("BadWindow");
        if (w->refuse)
            return error_text(*w->refuse);
        m_changes.push_back(fmt::format("{} {}", what, hwnd));
        apply(*w);
        return {};
    }

    std::mutex m_mutex;
    std::vector<FakeWindow> m_windows;
    std::map<std::uint32_t, std::optional<std::string>> m_folders;
    std::optional<DesktopWindow> m_foreground;
    std::vector<std::string> m_changes;
};

} // namespace larkspire::test
