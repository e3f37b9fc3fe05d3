// The questions scripts and the agent ask about the user's windows, over the desktop seam: titles, executables,
// the foreground window's title and box, the visible titled windows, a diagnostic text of a process's windows,
// whether a window answers, and bringing a window to the front with a click on its title bar as the fallback.
// Everything runs synchronously on the calling thread (as a rule the execution thread); waits are plain sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/geometry.h"
#include "platform/desktop.h"
#include "platform/input.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa::desktop {

using platform::DesktopWindow;

// One top-level window as the agent knows it.
struct WindowInfo {
    std::string title;
    std::string app; // The executable's file name; empty when it can't be read.
    DesktopWindow hwnd = 0;
    std::uint32_t pid = 0; // 0 when unknown.
    friend bool operator==(WindowInfo const&, WindowInfo const&) = default;
};

// Runs one input action inside the execution's own-input bracket, so that the pause detection doesn't take it
// for the user's.
using OwnInputRunner = std::function<void(std::function<void()> const&)>;

// The pointer actions of the title-bar click. Any thread.
class TitleBarPointer {
public:
    virtual ~TitleBarPointer() = default;
    virtual std::optional<Point> cursor() = 0;
    // True when the cursor got to the point and the primary button was clicked there.
    virtual bool click(Point) = 0;
    // Puts the cursor at the point at once.
    virtual void jump_to(Point) = 0;
};

// A pointer that cannot click: no cursor is known and no click happens.
std::shared_ptr<TitleBarPointer> unavailable_pointer();
// The mouse of the input: one click with the primary button at once (rpa::input::click), jumps back.
std::shared_ptr<TitleBarPointer> input_pointer(std::shared_ptr<platform::Input>);

// The waits of the answer check and the activation.
struct WindowTimings {
    std::chrono::milliseconds answer = std::chrono::milliseconds(5000);
    std::chrono::milliseconds foreground = std::chrono::milliseconds(1000);
    std::chrono::milliseconds poll = std::chrono::milliseconds(50);
    std::chrono::milliseconds settle = std::chrono::milliseconds(500); // After bringing a window forward.
    std::chrono::milliseconds after_click = std::chrono::milliseconds(100);
};

// The window queries over one desktop. Any thread; no state between calls.
class Windows {
public:
    Windows(std::shared_ptr<platform::Desktop> desktop, std::shared_ptr<TitleBarPointer> pointer,
        WindowTimings timings = {});

    platform::Desktop& desktop() const { return *m_desktop; }
    TitleBarPointer& pointer() const { return *m_pointer; }
    WindowTimings const& timings() const { return m_timings; }

    std::string window_title(DesktopWindow) const;
    std::optional<std::string> process_image_path(std::uint32_t pid) const;
    // The part of the image path after its last '/'.
    std::optional<std::string> process_name(std::uint32_t pid) const;
    // Empty when no window is in front.
    std::string foreground_title() const;
    std::optional<WindowInfo> window_info(DesktopWindow) const;
    // The visible top-level windows with a title, topmost first.
    std::vector<WindowInfo> visible_windows() const;
    // "Process {} has {} top-level windows{}" and a line per window (at most 20), then the UI thread line.
    std::string process_windows_text(std::uint32_t pid) const;
    std::string foreground_process_windows() const;
    // The foreground window's visible frame; InternalError "Geen actief venster gevonden" without one.
    api::HostResult<Box> active_window_area() const;
    // Whether the window answers within the answer time; logs (throttled) when it doesn't.
    bool window_responds(WindowInfo const&) const;
    // Whether it, or a window of the same app, comes to the foreground within the foreground time.
    bool wait_for_foreground(WindowInfo const&) const;
    bool window_activate(WindowInfo const&, OwnInputRunner const&) const;
    std::string activation_details(WindowInfo const&) const;
    // "{} (pid {}, integrity {})", or "pid unknown".
    std::string process_description(bool known, std::uint32_t pid) const;
    // Clicks at the point and puts the cursor back; run it through the own-input runner.
    void click_title_bar(Point) const;

private:
    std::shared_ptr<platform::Desktop> m_desktop;
    std::shared_ptr<TitleBarPointer> m_pointer;
    WindowTimings m_timings;
};

// "0x…" in lower-case hexadecimal, the form of the title-bar messages.
std::string hex_handle(DesktopWindow);

} // namespace larkspire::rpa::desktop
