#include "ws/screen_scale_factors.h"

#include <utility>

#include "base/try.h"

namespace larkspire::ws {

ScreenScaleFactors::ScreenScaleFactors(Result<std::unique_ptr<platform::Screen>> screen)
    : m_screen(std::move(screen))
{
}

Result<std::vector<double>> ScreenScaleFactors::scale_factors()
{
    if (!m_screen)
        return std::unexpected(m_screen.error());
    auto const monitors = TRY((*m_screen)->monitors());
    std::vector<double> factors;
    factors.reserve(monitors.size());
    for (auto const& monitor : monitors)
        factors.push_back(monitor.dpi_x / 96.0);
    return factors;
}

} // namespace larkspire::ws
