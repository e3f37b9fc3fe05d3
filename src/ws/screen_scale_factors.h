// The subscription's monitor scale factors as the platform's screen gives them: each monitor's effective DPI
// over 96 (1.5 at 150 %), in the order the system lists the monitors.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "platform/screen.h"
#include "ws/neighbours.h"

namespace larkspire::ws {

class ScreenScaleFactors final : public ScaleFactorSource {
public:
    // `screen` is the screen to ask, or the error of one that could not be opened (no display): every call then
    // fails with that error, and the subscription leaves the scale factors out.
    explicit ScreenScaleFactors(Result<std::unique_ptr<platform::Screen>> screen);

    // Asks the screen afresh, since monitors come and go between connections. Any thread.
    Result<std::vector<double>> scale_factors() override;

private:
    Result<std::unique_ptr<platform::Screen>> m_screen;
};

} // namespace larkspire::ws
