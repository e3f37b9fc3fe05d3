#include "rpa/image/image_locate_screenshots.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/random.h"
#include "logs/log.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::image_locate {

namespace {

constexpr std::string_view log_target = "rpa";

class StandInSeams final : public ImageLocateSeams {
public:
    api::HostResult<bool> uncover_target(RpaContext&) override { return false; }
    void queue_screenshot(RpaContext&, QueuedScreenshot screenshot) override
    {
        // The agent's environment uploads through rpa::upload::ScreenshotUploads; an environment without the upload
        // queues (a test's) drops its screenshots.
        LOG_DEBUG(
            log_target, "Screenshot {} not uploaded: no upload queue in this environment", screenshot.screenshot_id);
    }
};

} // namespace

ImageLocateSeams& standing_in_seams()
{
    static StandInSeams seams;
    return seams;
}

ImageLocateSeams& seams_of(RpaContext const& context)
{
    auto* seams = dynamic_cast<ImageLocateSeams*>(context.image_locate_seams());
    return seams ? *seams : standing_in_seams();
}

api::HostResult<std::shared_ptr<screen::Capture const>> take_screenshot(RpaContext& context, Box rect, bool transmit)
{
    std::string id = uuid_v4();
    auto const taken_at = context.clock().time().system_now();
    auto const start = std::chrono::steady_clock::now();
    // The agent's screen leaves its progress windows out of every capture.
    auto capture = screen::capture_area(context.screen(), rect);
    if (!capture) {
        LOG_ERROR(
            log_target, "Screenshot {} of area {} failed: {}", id, screen::area_text(rect), capture.error().message);
        return api::internal_error(std::move(capture).error().message);
    }
    LOG_INFO(log_target, "Screenshot {} of area {} taken in {} ms", id, screen::area_text(rect),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    if (transmit) {
        seams_of(context).queue_screenshot(
            context, QueuedScreenshot { context.execution_id(), std::move(id), taken_at, *capture });
    }
    return std::move(*capture);
}

api::HostResult<std::optional<MonitorScreenshot>> screenshot_monitor_area(
    RpaContext& context, Box monitor, std::optional<Box> area)
{
    if (!area)
        area = context.default_area();
    Box rect = monitor;
    if (area) {
        // Far edges in 64 bits: an area near the end of the 32-bit range would wrap around to the left.
        std::int64_t const left = std::max<std::int64_t>(area->x, monitor.x);
        std::int64_t const top = std::max<std::int64_t>(area->y, monitor.y);
        std::int64_t const right = std::min<std::int64_t>(
            std::int64_t { area->x } + area->width, std::int64_t { monitor.x } + monitor.width);
        std::int64_t const bottom = std::min<std::int64_t>(
            std::int64_t { area->y } + area->height, std::int64_t { monitor.y } + monitor.height);
        if (right - left <= 0 || bottom - top <= 0)
            return std::optional<MonitorScreenshot>();
        // Within the monitor now, so each value fits 32 bits.
        rect = { static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
            static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top) };
    }
    auto capture = TRY(take_screenshot(context, rect, true));
    double const factor_x = static_cast<double>(capture->width) / std::max(rect.width, 1);
    double const factor_y = static_cast<double>(capture->height) / std::max(rect.height, 1);
    if (std::fabs(factor_y - factor_x) > std::numeric_limits<double>::epsilon()) {
        LOG_ERROR(log_target, "Screenshot factor for width and height are different. screenshot: {}x{}, monitor: {}x{}",
            capture->width, capture->height, rect.width, rect.height);
    }
    return std::optional(MonitorScreenshot { rect, std::move(capture), factor_x });
}

} // namespace larkspire::rpa::image_locate
