#include "rpa/image/screen.h"

#include <algorithm>
#include <iterator>

#include "base/try.h"
#include "logs/log.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa {

namespace {

constexpr std::string_view log_target = "rpa";

std::unexpected<Error> capture_failure(std::string_view cause)
{
    return error_text(fmt::format("Schermafbeelding maken is mislukt: {}", cause));
}

} // namespace

namespace screen {

Result<std::shared_ptr<Capture const>> capture_area(
    platform::Screen& screen, Box rect, std::span<platform::WindowId const> leave_out)
{
    auto capture = std::make_shared<Capture>();
    TRY(capture_area_into(screen, rect, leave_out, *capture));
    return std::shared_ptr<Capture const>(std::move(capture));
}

Result<> capture_area_into(
    platform::Screen& screen, Box rect, std::span<platform::WindowId const> leave_out, Capture& capture)
{
    std::int64_t const width = rect.width >= 2 ? rect.width : 1;
    std::int64_t const height = rect.height >= 2 ? rect.height : 1;

    // Clipped in 64 bits before anything is allocated: left + width can pass the 32-bit range, and a huge
    // rectangle must not cost its size in memory when only part of it is on the screen.
    auto const whole = screen.virtual_screen();
    if (!whole)
        return capture_failure(whole.error().message);
    std::int64_t const left = std::max<std::int64_t>(rect.x, whole->x);
    std::int64_t const top = std::max<std::int64_t>(rect.y, whole->y);
    std::int64_t const right = std::min<std::int64_t>(rect.x + width, std::int64_t { whole->x } + whole->width);
    std::int64_t const bottom = std::min<std::int64_t>(rect.y + height, std::int64_t { whole->y } + whole->height);
    if (right <= left || bottom <= top)
        return capture_failure(fmt::format("{} lies outside the screen {}", area_text(rect), area_text(*whole)));

    // Within a 32-bit screen now, so every value fits its narrower type.
    Box const area { static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
        static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top) };
    capture.width = static_cast<std::uint64_t>(area.width);
    capture.height = static_cast<std::uint64_t>(area.height);
    capture.left = area.x;
    capture.top = area.y;
    capture.pixels.resize(4 * capture.width * capture.height);
    auto instant = screen.capture(area, leave_out, capture.pixels);
    if (!instant)
        return capture_failure(instant.error().message);
    capture.instant = *instant;
    return {};
}

std::vector<Box> monitor_rects(platform::Screen& screen)
{
    auto monitors = screen.monitors();
    if (!monitors) {
        LOG_WARNING(log_target, "{}", monitors.error().message);
        return {};
    }
    std::vector<Box> rects;
    rects.reserve(monitors->size());
    for (auto const& monitor : *monitors)
        rects.push_back(monitor.bounds);
    return rects;
}

Result<double> scaling_factor(platform::Screen& screen, RpaContext& context, std::size_t monitor_index)
{
    {
        auto cache = context.monitors().lock();
        if (auto found = cache->scale_factors.find(monitor_index); found != cache->scale_factors.end())
            return found->second;
    }

    // Asked afresh, outside the lock: a slow display must not hold up the other users of the monitor cache.
    auto const monitors = TRY(screen.monitors());
    if (monitor_index >= monitors.size())
        return error_text(fmt::format("Monitor {} no longer exists", monitor_index));
    auto const& monitor = monitors[monitor_index];
    if (monitor.dpi_x != monitor.dpi_y)
        LOG_WARNING(log_target, "Monitor {} has different DPIs: {}x{}", monitor_index, monitor.dpi_x, monitor.dpi_y);
    double const factor = monitor.dpi_x / 96.0;
    LOG_DEBUG(log_target, "Scaling factor monitor {}: {}", monitor_index, factor);

    context.monitors().lock()->scale_factors[monitor_index] = factor;
    return factor;
}

} // namespace screen

namespace image_locate {

std::vector<Box> monitors(platform::Screen& screen, RpaContext& context)
{
    auto cache = context.monitors().lock();
    if (!cache->monitors) {
        // Held through the first fill, so that one list and one log line serve every caller.
        auto list = screen::monitor_rects(screen);
        auto const whole = screen.virtual_screen();
        std::string text = fmt::format("{}", screen::area_text(whole ? *whole : Box {}));
        for (auto const& rect : list)
            fmt::format_to(std::back_inserter(text), ", {}", screen::area_text(rect));
        LOG_INFO(log_target, "Monitors = [{}]", text);
        cache->monitors = std::move(list);
    }
    return *cache->monitors;
}

} // namespace image_locate

} // namespace larkspire::rpa
