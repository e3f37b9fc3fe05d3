#include "rpa/engine/progress_windows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <source_location>

#include <fmt/format.h>

#include "logs/log.h"
#include "logs/throttle_sites.h"

namespace larkspire::rpa {

namespace {

constexpr char windows_target[] = "larkspire_app_lib::windows";

std::int32_t clamp_to_int32(double value)
{
    if (std::isnan(value))
        return 0;
    return static_cast<std::int32_t>(std::clamp(
        value, double(std::numeric_limits<std::int32_t>::min()), double(std::numeric_limits<std::int32_t>::max())));
}

Mark mark_of(std::optional<std::string> const& status)
{
    if (status == "done" || status == "warning")
        return Mark::Done;
    if (status == "skipped" || status == "failed")
        return Mark::Neutral;
    return Mark::Open;
}

void report_failure(Error const& error)
{
    logs::log_throttled(logs::sites::progress_windows, std::source_location::current(),
        fmt::format("Failed to open the progress window: {}", error.message));
}

} // namespace

bool is_usable_scale(double scale_factor)
{
    return std::isfinite(scale_factor) && scale_factor > 0;
}

ProgressWindowFrame progress_window_frame(settings::ProgressPlacement corner, ProgressMonitor const& monitor)
{
    double const scale = is_usable_scale(monitor.scale_factor) ? monitor.scale_factor : 1;
    bool const left
        = corner == settings::ProgressPlacement::TopLeft || corner == settings::ProgressPlacement::BottomLeft;
    double const x = left ? double(monitor.x)
                          : double(monitor.x) + double(monitor.width) - std::round(progress_window_width * scale);
    return ProgressWindowFrame {
        .x = clamp_to_int32(x),
        .y = monitor.y,
        .width = progress_window_width,
        .height = double(monitor.height) / scale,
    };
}

std::vector<ProgressItem> progress_items(ProgressWindowInfo const& info)
{
    std::vector<ProgressItem> items;
    items.reserve(info.checklist.size());
    for (auto const& item : info.checklist)
        items.push_back(ProgressItem { .key = item.key, .label = item.label, .mark = mark_of(item.status) });
    return items;
}

void ProgressWindows::show_for_execution(ProgressWindowSystem& system, settings::ProgressPlacement placement,
    bool cloud_mode, ProgressWindowInfo const& info)
{
    if (placement == settings::ProgressPlacement::Off || cloud_mode) {
        system.close_progress_windows();
        return;
    }
    bool const at_bottom
        = placement == settings::ProgressPlacement::BottomRight || placement == settings::ProgressPlacement::BottomLeft;
    ProgressShown shown = system.show_execution(info, at_bottom);
    if (shown.created)
        open_windows(system, placement);
    system.emit_progress_update(shown.snapshot);
}

void ProgressWindows::open_windows(ProgressWindowSystem& system, settings::ProgressPlacement placement)
{
    std::uint64_t number = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_not_protected)
            return;
        number = m_next_number++;
    }
    auto monitors = system.monitors();
    if (!monitors)
        return;
    for (std::size_t index = 0; index < monitors->size(); ++index) {
        ProgressMonitor const& monitor = (*monitors)[index];
        if (!is_usable_scale(monitor.scale_factor)) {
            std::lock_guard lock(m_mutex);
            if (!std::exchange(m_scale_reported, true))
                LOG_WARNING(
                    windows_target, "Monitor {} reports the scale factor {}, taken as 1", index, monitor.scale_factor);
        }
        auto window = system.create_window(fmt::format("progress-{}-{}", number, index), "index.html#/progress");
        if (!window) {
            report_failure(window.error());
            continue;
        }
        if (!(*window)->is_excluded_from_capture()) {
            LOG_WARNING(windows_target, "No progress window: it can't be kept out of a screen capture");
            {
                std::lock_guard lock(m_mutex);
                m_not_protected = true;
            }
            (*window)->destroy();
            continue;
        }
        ProgressWindowFrame const frame = progress_window_frame(placement, monitor);
        if (auto disabled = (*window)->disable_browser_shortcuts(); !disabled)
            LOG_ERROR(windows_target, "Failed to switch off the browser shortcuts: {}", disabled.error().message);
        Result<> placed = (*window)->ignore_cursor_events();
        if (placed)
            placed = (*window)->move_to(frame.x, frame.y);
        if (placed)
            placed = (*window)->resize(frame.width, frame.height);
        if (placed)
            placed = (*window)->show();
        if (!placed)
            report_failure(placed.error());
    }
}

} // namespace larkspire::rpa
