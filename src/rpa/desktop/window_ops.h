// The 21 window operations through which the window cover sees and changes the desktop, and SysWindowOps, which
// carries them out over the desktop seam, the window queries and the screen's work areas. The cover holds every
// window it knows by what these gave it. No operation logs or fails: queries answer their empty form, changes
// success or the system's reason. Changes are requests: success means the request went out, not that the window
// has changed yet. Any thread; no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "base/result.h"
#include "platform/desktop.h"
#include "platform/screen.h"
#include "rpa/desktop/windows.h"

namespace larkspire::rpa::desktop {

struct WindowRef {
    DesktopWindow hwnd = 0;
    std::uint32_t pid = 0;
    friend bool operator==(WindowRef const&, WindowRef const&) = default;
};

struct WindowPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(WindowPosition, WindowPosition) = default;
};

inline constexpr std::size_t max_owner_pids = 10;

struct ProcessInfo {
    std::uint32_t pid = 0;                 // Never 0.
    std::vector<std::uint32_t> owner_pids; // The owner chain's processes, nearest first, at most 10 (0: unknown).
    // The executable's folder (its path up to the last '/'), lower-cased; none when the path can't be read.
    std::optional<std::string> folder;
    friend bool operator==(ProcessInfo const&, ProcessInfo const&) = default;
};

// Success, or the system's reason in a few words.
using WindowChange = Result<>;

class WindowOps {
public:
    virtual ~WindowOps() = default;

    virtual std::optional<WindowRef> foreground_window() = 0;
    virtual std::optional<WindowInfo> window_info(DesktopWindow) = 0;
    // None for a window without a known process.
    virtual std::optional<ProcessInfo> process_info(DesktopWindow) = 0;
    // The visible popup last active of the window's top owner; else the window itself.
    virtual DesktopWindow root_popup(DesktopWindow) = 0;
    virtual bool is_own_process(std::uint32_t pid) = 0;
    virtual bool is_shell_process(std::uint32_t pid) = 0;
    // Visible, titled and on the current desktop, topmost first.
    virtual std::vector<WindowRef> visible_windows() = 0;
    // The windows kept on top that lie above it and overlap it strictly, topmost first. Empty for a window that
    // is gone or has no bounds.
    virtual std::vector<WindowRef> topmost_over(DesktopWindow) = 0;
    // "{title} of {app} (pid {}, class {}, {Box(…) or no area})".
    virtual std::string describe(DesktopWindow) = 0;
    virtual bool activate(WindowInfo const&, OwnInputRunner const&) = 0;
    virtual WindowChange send_to_bottom(DesktopWindow) = 0;
    virtual WindowChange set_topmost(DesktopWindow) = 0;
    virtual WindowChange hide(DesktopWindow) = 0;
    virtual WindowChange show_no_activate(DesktopWindow) = 0;
    // Whether the window exists and belongs to the process.
    virtual bool belongs_to(DesktopWindow, std::uint32_t pid) = 0;
    virtual std::string title(DesktopWindow) = 0;
    // Visible, not minimised and on the current desktop.
    virtual bool is_shown(DesktopWindow) = 0;
    // What the user sees of the window.
    virtual std::optional<Box> frame_bounds(DesktopWindow) = 0;
    // The outer rectangle, which move_to positions.
    virtual std::optional<Box> window_rect(DesktopWindow) = 0;
    // The monitors' work areas in the screen's order.
    virtual std::vector<Box> work_areas() = 0;
    virtual WindowChange move_to(DesktopWindow, std::int32_t x, std::int32_t y) = 0;
};

// Full Unicode lower case of UTF-8 text (invalid bytes become U+FFFD).
std::string lower_case(std::string_view text);

class SysWindowOps final : public WindowOps {
public:
    SysWindowOps(std::shared_ptr<Windows> windows, std::shared_ptr<platform::Screen> screen, std::uint32_t own_pid);

    std::optional<WindowRef> foreground_window() override;
    std::optional<WindowInfo> window_info(DesktopWindow) override;
    std::optional<ProcessInfo> process_info(DesktopWindow) override;
    DesktopWindow root_popup(DesktopWindow) override;
    bool is_own_process(std::uint32_t pid) override;
    bool is_shell_process(std::uint32_t pid) override;
    std::vector<WindowRef> visible_windows() override;
    std::vector<WindowRef> topmost_over(DesktopWindow) override;
    std::string describe(DesktopWindow) override;
    bool activate(WindowInfo const&, OwnInputRunner const&) override;
    WindowChange send_to_bottom(DesktopWindow) override;
    WindowChange set_topmost(DesktopWindow) override;
    WindowChange hide(DesktopWindow) override;
    WindowChange show_no_activate(DesktopWindow) override;
    bool belongs_to(DesktopWindow, std::uint32_t pid) override;
    std::string title(DesktopWindow) override;
    bool is_shown(DesktopWindow) override;
    std::optional<Box> frame_bounds(DesktopWindow) override;
    std::optional<Box> window_rect(DesktopWindow) override;
    std::vector<Box> work_areas() override;
    WindowChange move_to(DesktopWindow, std::int32_t x, std::int32_t y) override;

private:
    platform::Desktop& desktop() { return m_windows->desktop(); }

    std::shared_ptr<Windows> m_windows;
    std::shared_ptr<platform::Screen> m_screen;
    std::uint32_t m_own_pid;
};

} // namespace larkspire::rpa::desktop
