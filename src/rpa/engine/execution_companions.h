// What the run of an execution asks of the parts of the agent around it: the window cover, the agent's windows
// and progress windows, the extensions' hosts, the input filter, the pause detection, the screen recording, and
// the desktop, screen, browser and clipboard work at an execution's end. Each part comes with its own subsystem;
// until it does, unavailable_companions() stands in for it, doing what the run does when that part cannot work,
// and saying so in the log. Called on the execution thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "base/thread.h"
#include "rpa/engine/host_call.h"
#include "rpa/engine/stop_signal.h"
#include "settings/settings.h"

namespace larkspire::rpa {

class ExecutionBackend;
class ExecutionUi;
class ProgressWindowSystem;
class RpaContext;
namespace input_filter {
class InputFilter;
} // namespace input_filter

// The covering-window checks of one execution.
struct CoverStatistics {
    std::uint32_t checks = 0;
    std::chrono::nanoseconds total {};
    std::chrono::nanoseconds longest {};
};

// The window cover as the run drives it; the desktop's one cover (desktop::WindowCover) is it.
class ExecutionCover {
public:
    virtual ~ExecutionCover() = default;
    // No target, no conditions, the corner; gives the next generation, which the execution keeps.
    virtual std::uint64_t begin_execution(settings::ProgressPlacement) = 0;
    // The checks so far, reset to zero.
    virtual CoverStatistics take_check_stats() = 0;
};

// Set once, by the recording, when its capture has started. Any thread.
class StartSignal {
public:
    void set();
    // Whether it was set within `timeout`.
    bool wait_for(std::chrono::nanoseconds timeout) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_set;
    bool m_started = false;
};

class ExecutionCompanions {
public:
    virtual ~ExecutionCompanions() = default;

    // Prepares the cover for a new execution: no target application, no move-aside conditions, the progress
    // windows' corner, the rest of its per-execution state reset. Advances its execution counter (saturating)
    // and gives the new value: the execution's cover token.
    virtual std::uint64_t begin_cover(std::shared_ptr<ExecutionCover> const&, settings::ProgressPlacement corner) = 0;
    // Reads and resets the execution's covering-window checks.
    virtual CoverStatistics take_cover_statistics(std::shared_ptr<ExecutionCover> const&) = 0;

    // How the engine drives the pause window and the windows after a stop, for the execution of that token.
    virtual std::shared_ptr<ExecutionUi> make_execution_ui(std::uint64_t cover_token) = 0;
    virtual void hide_main_window() = 0;
    // Success when the settings window is not open.
    virtual Result<> close_settings_window() = 0;
    virtual void close_update_offer() = 0;
    virtual ProgressWindowSystem& progress_windows() = 0;

    // When the extensions' hosts are listened for: records the execution as the current one and tells every
    // connected host ("memory_logs_start") to keep its log entries.
    virtual void announce_execution(std::string const& execution_id) = 0;
    // When they are listened for: adds the hosts' log entries of the execution to its log ("memory_logs_end").
    virtual void collect_host_logs() = 0;

    // The input filter, which keeps the user's keyboard and mouse from the desktop while the execution runs;
    // it logs its failures itself, and they never end the run.
    virtual void start_input_filter(std::shared_ptr<RpaContext> const&) = 0;
    // Whether any user input pauses the execution (the filter is on without a failure), or only cursor movement.
    virtual bool pauses_on_input() = 0;
    // Switches the filter off and logs its report once.
    virtual void report_input_filter() = 0;

    // The thread "rpa pause", which pauses the execution on user input; it ends once the clock is finished.
    virtual Result<NamedThread> start_pause_detection(std::shared_ptr<RpaContext>) = 0;

    // The thread "rpa video", which records the screen and uploads it through the backend until `stop` is set
    // (at its maximum length it sets `stop` itself), and sets `started` once capture runs. The recording keeps
    // the thread.
    virtual Result<> start_recording(std::string execution_id, std::shared_ptr<ExecutionBackend>,
        std::shared_ptr<StopSignal> stop, std::shared_ptr<StartSignal> started)
        = 0;

    // The foreground window's title; empty when there is none.
    virtual std::string foreground_title() = 0;
    // The foreground window's process and its top-level windows, described for the log.
    virtual Result<std::string> foreground_process_windows() = 0;
    // A screenshot of the whole virtual screen, queued for upload as the execution's.
    virtual api::HostResult<> take_error_screenshot(RpaContext&) = 0;
    // Whether a browser page was attached to the execution.
    virtual bool has_page(RpaContext&) = 0;
    // The page's HTML, queued for upload as the execution's HTML dump.
    virtual api::HostResult<> upload_page_html(RpaContext&, std::chrono::milliseconds timeout) = 0;
    // The extensions end their session of the execution; their logs and storage are uploaded.
    virtual void end_browser_session(RpaContext&) = 0;
    virtual Result<> set_clipboard_text(std::string const& text, bool exclude_from_history) = 0;
};

// The agent's own windows that the run may already drive; an empty one stays unavailable. Called on the execution
// thread, so each must hand its work to the windows' thread.
struct AgentWindows {
    std::function<void()> hide_main_window;
    // ExecutionCompanions::close_settings_window.
    std::function<Result<>()> close_settings_window = {};
    std::shared_ptr<ProgressWindowSystem> progress_windows = {};
    std::function<std::shared_ptr<ExecutionUi>(std::uint64_t cover_token)> make_execution_ui = {};
};

// What ExecutionCompanions::start_recording does; an empty one: no recording.
using RecordingStart = std::function<Result<>(
    std::string, std::shared_ptr<ExecutionBackend>, std::shared_ptr<StopSignal>, std::shared_ptr<StartSignal>)>;

// The desktop's parts that the run may already use; an empty one stays unavailable. Called on the execution thread.
struct DesktopCompanions {
    // The cover's start of an execution and its statistics, on the cover that the run hands over.
    std::function<std::uint64_t(ExecutionCover&, settings::ProgressPlacement)> begin_cover;
    std::function<CoverStatistics(ExecutionCover&)> take_cover_statistics;
    std::function<std::string()> foreground_title;
    std::function<std::string()> foreground_process_windows;
    // After the user stopped the execution of this cover token: the windows moved aside go back.
    std::function<void(std::uint64_t cover_token)> restore_after_stop;
    // ExecutionCompanions::set_clipboard_text on the desktop's clipboard.
    std::function<Result<>(std::string const& text, bool exclude_from_history)> set_clipboard_text;
    // ExecutionCompanions::take_error_screenshot.
    std::function<api::HostResult<>(RpaContext&)> take_error_screenshot = {};
};

// The browser's and the hosts' parts of the run; an empty one stays unavailable. Called on the execution thread.
struct BrowserCompanions {
    std::function<void(std::string const& execution_id)> announce_execution;
    std::function<void()> collect_host_logs;
    std::function<bool(RpaContext&)> has_page;
    std::function<api::HostResult<>(RpaContext&, std::chrono::milliseconds)> upload_page_html;
    std::function<void(RpaContext&)> end_browser_session;
};

// Stands in for every part that has not arrived yet: no cover (tokens still count) and no desktop beyond
// `desktop`, no windows beyond `windows`, no progress windows, no hosts, no input filter, pause detection,
// recording but `recording`, screenshot or browser. Each says once per process in the log that it is missing.
// With `input_filter` (shared with whoever else holds it), the input filter and the pause detection are real,
// and the execution pauses on user input without a pause window: the filter then lets the user's mouse move
// and click anywhere while paused.
std::shared_ptr<ExecutionCompanions> unavailable_companions(AgentWindows windows = {}, RecordingStart recording = {},
    DesktopCompanions desktop = {}, std::shared_ptr<input_filter::InputFilter> input_filter = {},
    BrowserCompanions browser = {});

} // namespace larkspire::rpa
