// The agent's progress windows and pause window: web-view windows of the frame on the pages "progress" and
// "pause", the progress record's changes sent to them, and the screen that every capture of the executions reads
// with those windows left out. Window failures are logged under larkspire_app_lib::windows; none reaches the
// execution.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/progress.h"
#include "base/app_handle.h"
#include "platform/screen.h"
#include "rpa/desktop/windows.h"
#include "rpa/engine/execution_ui.h"
#include "rpa/engine/guarded.h"
#include "rpa/engine/input_filter.h"
#include "rpa/engine/progress_windows.h"

namespace larkspire::windows {

// Our windows that no capture may show. Any thread.
class LeftOutWindows {
public:
    void add(platform::WindowId);
    void clear();
    std::vector<platform::WindowId> list() const;

private:
    mutable std::mutex m_mutex;
    std::vector<platform::WindowId> m_ids;
};

// `screen` whose captures also leave out `windows`.
std::shared_ptr<platform::Screen> leaving_out(
    std::shared_ptr<platform::Screen> screen, std::shared_ptr<LeftOutWindows const> windows);

class AppProgressWindows final : public rpa::ProgressWindowSystem {
public:
    // `screen` lists the monitors and keeps the windows out of its captures; `record` outlives this.
    AppProgressWindows(AppHandle app, std::shared_ptr<platform::Screen> screen, ProgressRecord& record);

    void close_progress_windows() override;
    rpa::ProgressShown show_execution(rpa::ProgressWindowInfo const&, bool at_bottom) override;
    void emit_progress_update(rpa::ProgressState const&) override;
    void set_pauses_on(bool input) override;
    Result<std::vector<rpa::ProgressMonitor>> monitors() override;
    Result<std::unique_ptr<rpa::ProgressWindow>> create_window(std::string label, std::string url) override;

    std::shared_ptr<LeftOutWindows const> left_out() const { return m_left_out; }

private:
    AppHandle m_app;
    std::shared_ptr<platform::Screen> m_screen;
    ProgressRecord& m_record;
    std::shared_ptr<LeftOutWindows> m_left_out = std::make_shared<LeftOutWindows>();
    std::mutex m_mutex;
    std::unique_ptr<platform::CaptureExclusion> m_exclusion; // While progress windows may be open.
    std::vector<rpa::ProgressMonitor> m_monitors;            // As last listed.
};

inline constexpr std::string_view pause_label = "pause";

// A pause started or restarted: the progress paused, the pause window opened, or its countdown restarted; then
// `filter` (when given and running) lets the user's clicks on the pause window through.
void show_pause_window(AppHandle const&, ProgressRecord&, rpa::input_filter::InputFilter* filter = nullptr);
void close_pause_window(AppHandle const&);

// How an execution drives the windows.
class AppExecutionUi final : public rpa::ExecutionUi {
public:
    // `restore_windows` puts back the windows that this execution's cover moved aside; may be empty. Without
    // `filter` the user's input is not held back; without `windows` no focus is given back after a pause.
    AppExecutionUi(AppHandle app, std::shared_ptr<AppProgressWindows> progress, ProgressRecord& record,
        std::function<void()> restore_windows, std::shared_ptr<rpa::input_filter::InputFilter> filter = nullptr,
        std::shared_ptr<rpa::desktop::Windows const> windows = nullptr,
        std::shared_ptr<platform::Input> input = nullptr);

    void on_pause() override;
    void end_pause(bool restore_focus, rpa::ExecutionClock&) override;
    void remember_foreground() override;
    void on_stopped_by_user() override;
    bool pause_enabled() override { return true; }

private:
    AppHandle m_app;
    std::shared_ptr<AppProgressWindows> m_progress;
    ProgressRecord& m_record;
    std::function<void()> m_restore_windows;
    std::shared_ptr<rpa::input_filter::InputFilter> m_filter;
    std::shared_ptr<rpa::desktop::Windows const> m_windows;
    std::shared_ptr<platform::Input> m_input;
    // The window that had the focus before the pause window took it. Pause thread and execution thread.
    rpa::Guarded<std::optional<rpa::desktop::WindowInfo>> m_remembered;
};

} // namespace larkspire::windows
