#include "app/progress_windows.h"

#include <algorithm>
#include <cmath>
#include <source_location>
#include <utility>

#include <fmt/format.h>

#include "app/windows.h"
#include "base/build_settings.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "rpa/engine/own_input.h"

namespace larkspire::windows {

namespace {

constexpr char log_target[] = "larkspire_app_lib::windows";
constexpr std::string_view progress_prefix = "progress-";
constexpr std::string_view progress_event = "progress-update";

bool is_progress_window(framework::WebWindow const& window)
{
    return window.label().starts_with(progress_prefix);
}

Result<framework::AppFrame*> running_frame(AppHandle const& app)
{
    if (auto* frame = framework::frame_of(app))
        return frame;
    return error_text("the application has no frame");
}

class LeavingOutScreen final : public platform::Screen {
public:
    LeavingOutScreen(std::shared_ptr<platform::Screen> screen, std::shared_ptr<LeftOutWindows const> windows)
        : m_screen(std::move(screen))
        , m_windows(std::move(windows))
    {
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override { return m_screen->monitors(); }
    Result<Box> virtual_screen() override { return m_screen->virtual_screen(); }
    Result<std::unique_ptr<platform::CaptureExclusion>> exclude_windows() override
    {
        return m_screen->exclude_windows();
    }
    Result<std::chrono::steady_clock::time_point> capture(
        Box area, std::span<platform::WindowId const> leave_out, std::span<std::uint8_t> bgra) override
    {
        std::vector<platform::WindowId> ids = m_windows->list();
        ids.insert(ids.end(), leave_out.begin(), leave_out.end());
        return m_screen->capture(area, ids, bgra);
    }

private:
    std::shared_ptr<platform::Screen> m_screen;
    std::shared_ptr<LeftOutWindows const> m_windows;
};

// A progress window on the frame. Its logical pixels are those of the monitor it is moved to, whatever the
// desktop's own scale: the page is zoomed to match.
class FrameProgressWindow final : public rpa::ProgressWindow {
public:
    FrameProgressWindow(
        std::shared_ptr<framework::WebWindow> window, bool excluded, std::vector<rpa::ProgressMonitor> monitors)
        : m_window(std::move(window))
        , m_excluded(excluded)
        , m_monitors(std::move(monitors))
    {
    }

    bool is_excluded_from_capture() override { return m_excluded; }
    Result<> disable_browser_shortcuts() override { return m_window->disable_browser_shortcuts(); }
    // The window was built with an empty input shape.
    Result<> ignore_cursor_events() override { return {}; }
    Result<> move_to(std::int32_t x, std::int32_t y) override
    {
        m_scale = 1;
        for (auto const& monitor : m_monitors) {
            if (x >= monitor.x && y >= monitor.y && x < std::int64_t { monitor.x } + monitor.width
                && y < std::int64_t { monitor.y } + monitor.height) {
                m_scale = rpa::is_usable_scale(monitor.scale_factor) ? monitor.scale_factor : 1;
                break;
            }
        }
        return m_window->set_outer_position({ x, y });
    }
    Result<> resize(double width, double height) override
    {
        double const own = TRY(m_window->scale_factor());
        double const factor = m_scale / (rpa::is_usable_scale(own) ? own : 1);
        TRY(m_window->set_inner_size({ width * factor, height * factor }));
        return m_window->set_page_zoom(factor);
    }
    Result<> show() override { return m_window->show(); }
    void destroy() override
    {
        if (auto closed = m_window->close(); !closed)
            LOG_ERROR(log_target, "Failed to close the progress window: {}", closed.error().message);
    }

private:
    std::shared_ptr<framework::WebWindow> m_window;
    bool m_excluded;
    std::vector<rpa::ProgressMonitor> m_monitors;
    double m_scale = 1;
};

} // namespace

void LeftOutWindows::add(platform::WindowId id)
{
    std::lock_guard lock(m_mutex);
    m_ids.push_back(id);
}

void LeftOutWindows::clear()
{
    std::lock_guard lock(m_mutex);
    m_ids.clear();
}

std::vector<platform::WindowId> LeftOutWindows::list() const
{
    std::lock_guard lock(m_mutex);
    return m_ids;
}

std::shared_ptr<platform::Screen> leaving_out(
    std::shared_ptr<platform::Screen> screen, std::shared_ptr<LeftOutWindows const> windows)
{
    return std::make_shared<LeavingOutScreen>(std::move(screen), std::move(windows));
}

AppProgressWindows::AppProgressWindows(AppHandle app, std::shared_ptr<platform::Screen> screen, ProgressRecord& record)
    : m_app(std::move(app))
    , m_screen(std::move(screen))
    , m_record(record)
{
}

void AppProgressWindows::close_progress_windows()
{
    m_record.clear();
    if (auto* frame = framework::frame_of(m_app)) {
        for (auto const& window : frame->windows()) {
            if (!is_progress_window(*window))
                continue;
            if (auto closed = window->close(); !closed)
                LOG_ERROR(log_target, "Failed to close the progress window: {}", closed.error().message);
        }
    }
    std::lock_guard lock(m_mutex);
    m_left_out->clear();
    m_exclusion.reset();
}

rpa::ProgressShown AppProgressWindows::show_execution(rpa::ProgressWindowInfo const& info, bool at_bottom)
{
    auto [created, snapshot] = m_record.show_execution(
        info, at_bottom, [this](rpa::ProgressState const& state) { emit_progress_update(state); });
    return rpa::ProgressShown { .created = created, .snapshot = std::move(snapshot) };
}

void AppProgressWindows::emit_progress_update(rpa::ProgressState const& state)
{
    auto* frame = framework::frame_of(m_app);
    if (frame == nullptr)
        return;
    // Sent from the event loop: the listener runs under the record's lock and must not wait for the loop.
    frame->post([app = m_app, payload = nlohmann::json::parse(state.to_json().dump())] {
        auto* frame = framework::frame_of(app);
        if (frame == nullptr)
            return;
        for (auto const& window : frame->windows()) {
            if (!is_progress_window(*window))
                continue;
            if (auto sent = window->emit(progress_event, payload); !sent)
                logs::log_throttled(logs::sites::progress_windows, std::source_location::current(),
                    fmt::format("Failed to update the progress window: {}", sent.error().message));
        }
    });
}

void AppProgressWindows::set_pauses_on(bool input)
{
    m_record.set_pauses_on(input);
}

Result<std::vector<rpa::ProgressMonitor>> AppProgressWindows::monitors()
{
    auto listed = TRY(m_screen->monitors());
    std::vector<rpa::ProgressMonitor> monitors;
    monitors.reserve(listed.size());
    for (auto const& monitor : listed) {
        auto const& area = monitor.work_area;
        monitors.push_back({
            .x = area.x,
            .y = area.y,
            .width = static_cast<std::uint32_t>(std::max(area.width, 0)),
            .height = static_cast<std::uint32_t>(std::max(area.height, 0)),
            .scale_factor = monitor.dpi_x / 96.0,
        });
    }
    std::lock_guard lock(m_mutex);
    m_monitors = monitors;
    return monitors;
}

Result<std::unique_ptr<rpa::ProgressWindow>> AppProgressWindows::create_window(std::string label, std::string url)
{
    auto* frame = TRY(running_frame(m_app));
    bool excluded = false;
    std::vector<rpa::ProgressMonitor> monitors;
    {
        // Before the window is mapped: what lay beneath it can't be rebuilt otherwise.
        std::lock_guard lock(m_mutex);
        if (!m_exclusion) {
            if (auto exclusion = m_screen->exclude_windows())
                m_exclusion = std::move(*exclusion);
            else
                LOG_DEBUG(log_target, "Progress windows can't be left out of captures: {}", exclusion.error().message);
        }
        excluded = m_exclusion != nullptr;
        monitors = m_monitors;
    }
    auto window = TRY(frame->build_window({
        .label = std::move(label),
        .url = fmt::format("{}/{}", framework::app_origin, url),
        .title = build_settings().product_name,
        .inner_size = { rpa::progress_window_width, rpa::progress_window_height },
        .visible = false,
        .resizable = false,
        .decorations = false,
        .transparent = true,
        .always_on_top = true,
        .focusable = false,
        .skip_taskbar = true,
        .all_workspaces = true,
        .click_through = true,
    }));
    if (excluded) {
        if (auto id = window->native_id()) {
            m_left_out->add(*id);
        } else {
            LOG_DEBUG(log_target, "A progress window has no id to leave out of captures: {}", id.error().message);
            excluded = false;
        }
    }
    return std::make_unique<FrameProgressWindow>(std::move(window), excluded, std::move(monitors));
}

namespace {

std::mutex& pause_window_mutex()
{
    static std::mutex mutex;
    return mutex;
}

// The pause window's outer area in physical pixels; the whole plane when it can't be read.
rpa::input_filter::FilterRect pause_window_area(AppHandle const& app)
{
    auto* frame = framework::frame_of(app);
    auto window = frame != nullptr ? frame->find_window(pause_label) : nullptr;
    if (!window)
        return rpa::input_filter::whole_plane();
    auto position = window->outer_position();
    auto size = window->outer_size();
    if (!position || !size)
        return rpa::input_filter::whole_plane();
    return { double(position->x), double(position->y), double(position->x) + size->width,
        double(position->y) + size->height };
}

void open_or_restart_pause_window(AppHandle const& app)
{
    std::lock_guard lock(pause_window_mutex());
    auto* frame = framework::frame_of(app);
    if (frame == nullptr) {
        LOG_ERROR(log_target, "Failed to open the pause window: {}", "the application has no frame");
        return;
    }
    if (auto window = frame->find_window(pause_label)) {
        if (auto sent = window->emit("pause-restart", nullptr); !sent)
            LOG_ERROR(log_target, "Failed to restart the pause countdown: {}", sent.error().message);
    } else {
        auto built = frame->build_window({
            .label = std::string(pause_label),
            .url = framework::page_url("pause"),
            .title = build_settings().product_name,
            .inner_size = { 520, 480 },
            .centered = true,
            .resizable = false,
            .always_on_top = true,
            .minimizable = false,
            .closable = false,
        });
        if (!built) {
            LOG_ERROR(log_target, "Failed to open the pause window: {}", built.error().message);
            return;
        }
        if (auto disabled = (*built)->disable_browser_shortcuts(); !disabled)
            LOG_ERROR(log_target, "Failed to switch off the browser shortcuts: {}", disabled.error().message);
        if (auto focused = (*built)->focus(); !focused)
            LOG_ERROR(log_target, "Failed to focus the pause window: {}", focused.error().message);
    }
}

} // namespace

void show_pause_window(AppHandle const& app, ProgressRecord& record, rpa::input_filter::InputFilter* filter)
{
    record.set_progress_paused(true);
    open_or_restart_pause_window(app);
    if (filter != nullptr)
        filter->pause_for_window(pause_window_area(app));
}

void close_pause_window(AppHandle const& app)
{
    std::lock_guard lock(pause_window_mutex());
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return;
    if (auto window = frame->find_window(pause_label)) {
        if (auto closed = window->close(); !closed)
            LOG_ERROR(log_target, "Failed to close the pause window: {}", closed.error().message);
    }
}

AppExecutionUi::AppExecutionUi(AppHandle app, std::shared_ptr<AppProgressWindows> progress, ProgressRecord& record,
    std::function<void()> restore_windows, std::shared_ptr<rpa::input_filter::InputFilter> filter,
    std::shared_ptr<rpa::desktop::Windows const> windows, std::shared_ptr<platform::Input> input)
    : m_app(std::move(app))
    , m_progress(std::move(progress))
    , m_record(record)
    , m_restore_windows(std::move(restore_windows))
    , m_filter(std::move(filter))
    , m_windows(std::move(windows))
    , m_input(std::move(input))
{
}

void AppExecutionUi::on_pause()
{
    show_pause_window(m_app, m_record, m_filter.get());
}

void AppExecutionUi::end_pause(bool restore_focus, rpa::ExecutionClock& clock)
{
    m_record.set_progress_paused(false);
    close_pause_window(m_app);
    if (m_filter)
        m_filter->resume_blocking();
    auto remembered = std::exchange(*m_remembered.lock(), std::nullopt);
    if (!restore_focus || !remembered || !m_windows)
        return;
    (void)m_windows->window_activate(*remembered, [this, &clock](std::function<void()> const& action) {
        rpa::input_filter::run_own_input(clock, m_input.get(), action);
    });
    LOG_INFO("rpa", "Window focus restored to {}", remembered->title);
}

void AppExecutionUi::remember_foreground()
{
    std::optional<rpa::desktop::WindowInfo> remembered;
    if (m_windows) {
        if (auto const window = m_windows->desktop().foreground())
            remembered = m_windows->window_info(*window);
    }
    m_remembered.set(std::move(remembered));
}

void AppExecutionUi::on_stopped_by_user()
{
    if (m_progress)
        m_progress->close_progress_windows();
    close_pause_window(m_app);
    show_main_window(m_app);
    if (m_restore_windows)
        m_restore_windows();
}

} // namespace larkspire::windows
