#include "ws/screen_scale_factors.h"

#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_screen.h"

namespace larkspire::ws::test {
namespace {

platform::MonitorInfo monitor(std::int32_t left, std::uint32_t dpi_x, std::uint32_t dpi_y)
{
    Box const bounds { left, 0, 1000, 800 };
    return { bounds, bounds, left == 0, dpi_x, dpi_y };
}

TEST(ScreenScaleFactors, EachMonitorsDpiOverNinetySixInTheSystemsOrderAskedAfreshEachTime)
{
    auto owned = std::make_unique<larkspire::test::FakeScreen>(
        std::vector { monitor(0, 144, 144), monitor(-1000, 96, 96), monitor(1000, 120, 144) });
    auto& screen = *owned;
    ScreenScaleFactors source(std::unique_ptr<platform::Screen>(std::move(owned)));
    auto factors = source.scale_factors();
    ASSERT_TRUE(factors) << factors.error().message;
    // A monitor with two DPIs goes by its horizontal one, as the executions' scaling factor does.
    EXPECT_EQ(*factors, (std::vector { 1.5, 1.0, 1.25 }));

    screen.set_monitors({});
    factors = source.scale_factors();
    ASSERT_TRUE(factors) << factors.error().message;
    EXPECT_TRUE(factors->empty());

    screen.fail_monitors("XRRGetMonitors failed");
    factors = source.scale_factors();
    ASSERT_FALSE(factors);
    EXPECT_EQ(factors.error().message, "XRRGetMonitors failed");
}

TEST(ScreenScaleFactors, WithoutAScreenEveryCallGivesTheReasonThereIsNone)
{
    ScreenScaleFactors source(std::unexpected(Error { "Can't open the display: DISPLAY isn't set" }));
    for (int call = 0; call < 2; ++call) {
        auto const factors = source.scale_factors();
        ASSERT_FALSE(factors);
        EXPECT_EQ(factors.error().message, "Can't open the display: DISPLAY isn't set");
    }
}

} // namespace
} // namespace larkspire::ws::test
