// The progress windows of an execution: one small window per monitor at the corner chosen in the settings, always
// on top, letting clicks through and kept out of screen captures, showing the execution's title, checklist and
// running time. The process's progress state and the windows themselves belong to the agent's windows
// (ProgressWindowSystem); this is the part that is the same on every desktop: when to open them, their labels and
// their place on each monitor.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "rpa/engine/exec_request.h"
#include "rpa/engine/progress_state.h"
#include "settings/settings.h"

namespace larkspire::rpa {

// A monitor in physical pixels of the virtual screen, with its scale factor (physical per logical pixel).
struct ProgressMonitor {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale_factor = 1;
};

inline constexpr double progress_window_width = 404; // Logical pixels.
inline constexpr double progress_window_height = 600;

// Where one monitor's window goes: its outer top-left corner in physical pixels and its logical inner size (the
// full height of the monitor).
struct ProgressWindowFrame {
    std::int32_t x = 0;
    std::int32_t y = 0;
    double width = 0;
    double height = 0;
    friend bool operator==(ProgressWindowFrame const&, ProgressWindowFrame const&) = default;
};

// A scale factor that a size can be divided by: finite and above zero.
bool is_usable_scale(double scale_factor);

// The frame on `monitor` for `corner` (a corner, not Off): at the monitor's left edge for the left corners, else
// its right edge less 404 × scale (rounded), at its top, clamped to 32 bits. The bottom corners lay the page out
// at the bottom, not the window. An unusable scale factor counts as 1.
ProgressWindowFrame progress_window_frame(settings::ProgressPlacement corner, ProgressMonitor const& monitor);

// One progress window, made hidden. Dropping the handle leaves the window as it is: the agent's windows close it by
// its label.
class ProgressWindow {
public:
    virtual ~ProgressWindow() = default;
    // Whether the system keeps the window out of screen captures, as it was asked to at creation.
    virtual bool is_excluded_from_capture() = 0;
    virtual Result<> disable_browser_shortcuts() = 0;
    // Clicks go through the window to the ones below it.
    virtual Result<> ignore_cursor_events() = 0;
    virtual Result<> move_to(std::int32_t x, std::int32_t y) = 0; // Physical outer position.
    virtual Result<> resize(double width, double height) = 0;     // Logical inner size.
    virtual Result<> show() = 0;
    virtual void destroy() = 0;
};

// What the execution's windows show when it starts, and whether they are new.
struct ProgressShown {
    bool created = false; // No progress state existed: the windows are to be opened.
    ProgressState snapshot;
};

// The agent's side of the progress windows: the process's progress state (under its own lock) and window making.
// Called on the execution thread.
class ProgressWindowSystem {
public:
    virtual ~ProgressWindowSystem() = default;
    // Clears the progress state (no state, no listener) and closes every window labelled "progress-…".
    virtual void close_progress_windows() = 0;
    // Under the state's lock: without a state, makes one (start time from the attempt id, not paused, pausing on
    // movement, `at_bottom`, the request's title and items, sending to the progress windows) and says so; with one
    // (the previous execution's windows are still open), replaces its title and items, and its start time only
    // when the request has an attempt id. Gives the state as it is then.
    virtual ProgressShown show_execution(ProgressWindowInfo const&, bool at_bottom) = 0;
    // Sends the state to every progress window (the event "progress-update").
    virtual void emit_progress_update(ProgressState const&) = 0;
    // What pauses the execution, as the windows show it: any input (true) or cursor movement only.
    virtual void set_pauses_on(bool input) = 0;
    virtual Result<std::vector<ProgressMonitor>> monitors() = 0;
    // A web-view window labelled `label` on the page `url`, 404 × 600 logical pixels, not resizable, hidden,
    // transparent, undecorated, always on top, never focused, on all workspaces, asking to be kept out of
    // screen captures.
    virtual Result<std::unique_ptr<ProgressWindow>> create_window(std::string label, std::string url) = 0;
};

// The items that the progress windows list for a request's checklist: "done" and "warning" give done, "skipped"
// and "failed" neutral, any other status or none open.
std::vector<ProgressItem> progress_items(ProgressWindowInfo const&);

// What the process remembers between executions: the number of the next set of windows, and whether a window
// could not be kept out of captures (then none opens again).
class ProgressWindows {
public:
    // Closes them (placement Off, cloud mode) or shows the execution in them, opening one per monitor when the
    // previous execution's are not open any more; then sends them the state. Logs its failures.
    void show_for_execution(
        ProgressWindowSystem&, settings::ProgressPlacement, bool cloud_mode, ProgressWindowInfo const&);

private:
    void open_windows(ProgressWindowSystem&, settings::ProgressPlacement);

    std::mutex m_mutex;
    std::uint64_t m_next_number = 0;
    bool m_not_protected = false; // A window could not be kept out of captures.
    bool m_scale_reported = false;
};

} // namespace larkspire::rpa
