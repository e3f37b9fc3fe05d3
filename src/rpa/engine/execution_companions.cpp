#include "rpa/engine/execution_companions.h"

#include <atomic>
#include <limits>
#include <source_location>
#include <utility>

#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "rpa/engine/execution_ui.h"
#include "rpa/engine/input_filter.h"
#include "rpa/engine/pause.h"
#include "rpa/engine/progress_windows.h"

namespace larkspire::rpa {

void StartSignal::set()
{
    {
        std::lock_guard lock(m_mutex);
        m_started = true;
    }
    m_set.notify_all();
}

bool StartSignal::wait_for(std::chrono::nanoseconds timeout) const
{
    std::unique_lock lock(m_mutex);
    return m_set.wait_for(lock, timeout, [this] { return m_started; });
}

namespace {

constexpr char log_target[] = "rpa";

// Says once per process that a part is missing.
class Missing {
public:
    explicit Missing(std::string_view what)
        : m_what(what)
    {
    }
    void note()
    {
        if (!m_noted.exchange(true))
            LOG_INFO(log_target, "{} not available in this build yet", m_what);
    }

private:
    std::string_view m_what;
    std::atomic<bool> m_noted { false };
};

class NoWindowsUi final : public ExecutionUi {
public:
    NoWindowsUi(std::function<void()> after_stop, std::shared_ptr<input_filter::InputFilter> filter)
        : m_after_stop(std::move(after_stop))
        , m_filter(std::move(filter))
    {
    }
    // No pause window, so no place of it: while paused the user's mouse works anywhere.
    void on_pause() override
    {
        if (m_filter)
            m_filter->pause_for_window(input_filter::whole_plane());
    }
    void end_pause(bool, ExecutionClock&) override
    {
        if (m_filter)
            m_filter->resume_blocking();
    }
    void remember_foreground() override { }
    void on_stopped_by_user() override
    {
        if (m_after_stop)
            m_after_stop();
    }
    bool pause_enabled() override { return m_filter != nullptr; }

private:
    std::function<void()> m_after_stop;
    std::shared_ptr<input_filter::InputFilter> m_filter;
};

// Without windows there is no progress state to keep; the monitors cannot be had, so no window opens.
class NoProgressWindows final : public ProgressWindowSystem {
public:
    void close_progress_windows() override { }
    ProgressShown show_execution(ProgressWindowInfo const& info, bool at_bottom) override
    {
        ProgressState state;
        state.title = info.title;
        state.items = progress_items(info);
        state.is_at_bottom = at_bottom;
        return ProgressShown { .created = true, .snapshot = std::move(state) };
    }
    void emit_progress_update(ProgressState const&) override { }
    void set_pauses_on(bool) override { }
    Result<std::vector<ProgressMonitor>> monitors() override
    {
        m_missing.note();
        return error_text("progress windows are not available");
    }
    Result<std::unique_ptr<ProgressWindow>> create_window(std::string, std::string) override
    {
        return error_text("progress windows are not available");
    }

private:
    Missing m_missing { "Progress windows are" };
};

class UnavailableCompanions final : public ExecutionCompanions {
public:
    UnavailableCompanions(AgentWindows windows, RecordingStart recording, DesktopCompanions desktop,
        std::shared_ptr<input_filter::InputFilter> input_filter, BrowserCompanions browser)
        : m_input_filter(std::move(input_filter))
        , m_windows(std::move(windows))
        , m_recording(std::move(recording))
        , m_desktop(std::move(desktop))
        , m_browser(std::move(browser))
    {
    }

    std::uint64_t begin_cover(
        std::shared_ptr<ExecutionCover> const& cover, settings::ProgressPlacement placement) override
    {
        if (cover && m_desktop.begin_cover)
            return m_desktop.begin_cover(*cover, placement);
        m_cover_missing.note();
        if (m_cover_counter < std::numeric_limits<std::uint64_t>::max())
            ++m_cover_counter;
        return m_cover_counter;
    }
    CoverStatistics take_cover_statistics(std::shared_ptr<ExecutionCover> const& cover) override
    {
        if (cover && m_desktop.take_cover_statistics)
            return m_desktop.take_cover_statistics(*cover);
        return {};
    }

    std::shared_ptr<ExecutionUi> make_execution_ui(std::uint64_t cover_token) override
    {
        if (m_windows.make_execution_ui)
            return m_windows.make_execution_ui(cover_token);
        std::function<void()> after_stop;
        if (m_desktop.restore_after_stop)
            after_stop = [restore = m_desktop.restore_after_stop, cover_token] { restore(cover_token); };
        return std::make_shared<NoWindowsUi>(std::move(after_stop), m_input_filter);
    }
    void hide_main_window() override
    {
        if (m_windows.hide_main_window)
            m_windows.hide_main_window();
        else
            m_windows_missing.note();
    }
    Result<> close_settings_window() override
    {
        return m_windows.close_settings_window ? m_windows.close_settings_window() : Result<> {};
    }
    void close_update_offer() override { }
    ProgressWindowSystem& progress_windows() override
    {
        return m_windows.progress_windows ? *m_windows.progress_windows : m_progress;
    }

    void announce_execution(std::string const& execution_id) override
    {
        if (m_browser.announce_execution)
            m_browser.announce_execution(execution_id);
        else
            m_hosts_missing.note();
    }
    void collect_host_logs() override
    {
        if (m_browser.collect_host_logs)
            m_browser.collect_host_logs();
    }

    void start_input_filter(std::shared_ptr<RpaContext> const& context) override
    {
        if (m_input_filter) {
            m_input_filter->start(context);
            return;
        }
        logs::log_throttled(logs::sites::input_filter_execution, std::source_location::current(),
            "Failed to install the input filter: the input filter is not available in this build yet");
    }
    bool pauses_on_input() override { return m_input_filter && m_input_filter->pauses_on_input(); }
    void report_input_filter() override
    {
        if (m_input_filter)
            m_input_filter->report();
    }

    Result<NamedThread> start_pause_detection(std::shared_ptr<RpaContext> context) override
    {
        if (!m_input_filter)
            return error_text("pause detection is not available in this build yet");
        return NamedThread::start("rpa pause", [this, context](std::stop_token stop) {
            pause::detect(*context, stop, [this] { progress_windows().set_pauses_on(pauses_on_input()); });
        });
    }

    Result<> start_recording(std::string execution_id, std::shared_ptr<ExecutionBackend> backend,
        std::shared_ptr<StopSignal> stop, std::shared_ptr<StartSignal> started) override
    {
        if (!m_recording)
            return error_text("the screen recording is not available in this build yet");
        return m_recording(std::move(execution_id), std::move(backend), std::move(stop), std::move(started));
    }

    std::string foreground_title() override
    {
        return m_desktop.foreground_title ? m_desktop.foreground_title() : std::string();
    }
    Result<std::string> foreground_process_windows() override
    {
        if (m_desktop.foreground_process_windows)
            return m_desktop.foreground_process_windows();
        return error_text("the desktop is not available in this build yet");
    }
    api::HostResult<> take_error_screenshot(RpaContext& context) override
    {
        if (m_desktop.take_error_screenshot)
            return m_desktop.take_error_screenshot(context);
        return api::internal_error("screenshots are not available in this build yet");
    }
    bool has_page(RpaContext& context) override { return m_browser.has_page && m_browser.has_page(context); }
    api::HostResult<> upload_page_html(RpaContext& context, std::chrono::milliseconds timeout) override
    {
        if (m_browser.upload_page_html)
            return m_browser.upload_page_html(context, timeout);
        return api::internal_error("the browser is not available in this build yet");
    }
    void end_browser_session(RpaContext& context) override
    {
        if (m_browser.end_browser_session)
            m_browser.end_browser_session(context);
        else
            m_browser_missing.note();
    }
    Result<> set_clipboard_text(std::string const& text, bool exclude_from_history) override
    {
        if (m_desktop.set_clipboard_text)
            return m_desktop.set_clipboard_text(text, exclude_from_history);
        return error_text("the clipboard is not available in this build yet");
    }

private:
    std::shared_ptr<input_filter::InputFilter> m_input_filter;
    AgentWindows m_windows;
    RecordingStart m_recording;
    DesktopCompanions m_desktop;
    BrowserCompanions m_browser;
    std::uint64_t m_cover_counter = 0; // Only the execution thread counts.
    NoProgressWindows m_progress;
    Missing m_cover_missing { "The window cover is" };
    Missing m_windows_missing { "The agent's windows are" };
    Missing m_hosts_missing { "The extensions' hosts are" };
    Missing m_browser_missing { "The browser is" };
};

} // namespace

std::shared_ptr<ExecutionCompanions> unavailable_companions(AgentWindows windows, RecordingStart recording,
    DesktopCompanions desktop, std::shared_ptr<input_filter::InputFilter> input_filter, BrowserCompanions browser)
{
    return std::make_shared<UnavailableCompanions>(
        std::move(windows), std::move(recording), std::move(desktop), std::move(input_filter), std::move(browser));
}

} // namespace larkspire::rpa
