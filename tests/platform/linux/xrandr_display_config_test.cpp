#include "platform/linux/xrandr_display_config.h"

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cloud/display.h"
#include "logs/log_fixture.h"
#include "support/private_x_server.h"

namespace larkspire::platform::linux {
namespace {

TEST(RefreshRateTest, ComesFromTheDotClockOverTheFrameAndIsZeroWithoutOne)
{
    struct Case {
        std::uint64_t dot_clock;
        std::uint32_t h_total, v_total;
        bool interlaced, double_scan;
        std::uint32_t hz;
    };
    Case const cases[] = {
        { 148'500'000, 2200, 1125, false, false, 60 },
        { 148'350'000, 2200, 1125, false, false, 60 }, // 59.94 rounds up
        { 241'500'000, 2080, 1111, false, false, 105 },
        { 74'250'000, 2200, 1125, true, false, 60 },
        { 50'350'000, 800, 525, false, true, 60 },
        { 0, 2200, 1125, false, false, 0 },
        { 148'500'000, 0, 1125, false, false, 0 },
        { 148'500'000, 2200, 0, false, false, 0 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(refresh_rate(c.dot_clock, c.h_total, c.v_total, c.interlaced, c.double_scan), c.hz)
            << c.dot_clock << " " << c.h_total << "x" << c.v_total;
}

TEST(OutputFlagsTest, MarksAttachedPrimaryAndMirroringOutputs)
{
    constexpr auto a = display_attached_to_desktop;
    constexpr auto p = display_primary_device;
    constexpr auto m = display_mirroring_driver;
    Box const left { 0, 0, 1920, 1080 };
    Box const right { 1920, 0, 1280, 1024 };
    Box const inside { 0, 0, 1280, 1024 }; // Overlaps the left one but shows less: not a mirror.
    struct Case {
        char const* name;
        std::vector<std::optional<Box>> shown;
        std::optional<std::size_t> primary;
        std::vector<std::uint32_t> flags;
    };
    Case const cases[] = {
        { "the set primary output", { left, right }, 1, { a, a | p } },
        { "no primary set: the first attached one", { std::nullopt, right, left }, std::nullopt, { 0, a | p, a } },
        { "a primary set on an output that shows nothing", { std::nullopt, left }, 0, { 0, a | p } },
        { "the same area as an earlier output mirrors it", { left, right, left, inside }, 0, { a | p, a, a | m, a } },
        { "nothing attached", { std::nullopt, std::nullopt }, std::nullopt, { 0, 0 } },
    };
    for (auto const& c : cases)
        EXPECT_EQ(output_flags(c.shown, c.primary), c.flags) << c.name;
}

std::vector<DisplayDevice> devices_of(DisplayConfig& displays)
{
    std::vector<DisplayDevice> devices;
    for (std::uint32_t i = 0; auto device = displays.device(i); ++i)
        devices.push_back(*device);
    return devices;
}

class XrandrDisplayConfigTest : public logs::test::LogTest { };

// Xvfb offers one output with the screen's size as its only mode, without a dot clock: the choice must leave it
// as it is, whether that size is within the limit or not.
TEST_F(XrandrDisplayConfigTest, LeavesXvfbsOneDisplayAsItIs)
{
    struct Case {
        char const* screen;
        std::uint32_t width, height;
        char const* last_message;
    };
    Case const cases[] = {
        { "1920x1080x24", 1920, 1080, nullptr },
        { "1280x1024x24", 1280, 1024, nullptr },
        { "2560x1440x24", 2560, 1440, "No display device with a mode found, keeping the current display" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.screen);
        auto server = test::PrivateDisplay::start(c.screen);
        ASSERT_TRUE(server) << server.error().message;
        auto displays = XrandrDisplayConfig::open();
        ASSERT_TRUE(displays) << displays.error().message;
        auto const devices = devices_of(**displays);
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].flags, display_attached_to_desktop | display_primary_device);
        auto const current = (*displays)->current_primary_mode();
        ASSERT_TRUE(current);
        EXPECT_EQ(current->width, c.width);
        EXPECT_EQ(current->height, c.height);
        EXPECT_EQ(current->bits_per_pixel, 32u);
        EXPECT_EQ((*displays)->system_dpi(), 96u);

        auto const logged_before = messages().size();
        cloud::display::use_best_display(**displays);
        auto const logged = messages();
        std::vector<std::string> const added(logged.begin() + static_cast<std::ptrdiff_t>(logged_before), logged.end());
        ASSERT_EQ(added.size(), c.last_message ? 3u : 2u);
        EXPECT_EQ(added[0], fmt::format("Primary display is {}x{} at 100% scaling", c.width, c.height));
        if (c.last_message) {
            EXPECT_EQ(added[2], c.last_message);
        }

        auto after = XrandrDisplayConfig::open();
        ASSERT_TRUE(after) << after.error().message;
        EXPECT_EQ((*after)->current_primary_mode(), current);
    }
}

// The change itself, asked for the mode the display already shows: the server takes it and the screen stays.
TEST_F(XrandrDisplayConfigTest, AppliesAChangeToTheCurrentModeWithoutHarm)
{
    auto server = test::PrivateDisplay::start("1920x1080x24");
    ASSERT_TRUE(server) << server.error().message;
    auto displays = XrandrDisplayConfig::open();
    ASSERT_TRUE(displays) << displays.error().message;
    auto const device = (*displays)->device(0);
    ASSERT_TRUE(device);
    auto const mode = (*displays)->mode(device->name, 0);
    ASSERT_TRUE(mode);
    EXPECT_EQ((*displays)->register_primary("no such output", *mode), display_change_failed);
    EXPECT_EQ((*displays)->register_primary(device->name, DisplayMode { 800, 600, 32, 0 }), display_change_failed);
    EXPECT_EQ((*displays)->register_primary(device->name, *mode), display_change_successful);
    EXPECT_EQ((*displays)->apply(), display_change_successful);

    auto after = XrandrDisplayConfig::open();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ((*after)->current_primary_mode(), (DisplayMode { 1920, 1080, 32, mode->frequency }));
    auto const devices = devices_of(**after);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].flags, display_attached_to_desktop | display_primary_device);
}

} // namespace
} // namespace larkspire::platform::linux
