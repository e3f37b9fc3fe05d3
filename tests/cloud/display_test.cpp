#include "cloud/display.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logs/log_fixture.h"

namespace larkspire::cloud::display {
namespace {

using platform::DisplayDevice;
using platform::DisplayMode;
using ::testing::ElementsAreArray;

constexpr std::uint32_t attached = platform::display_attached_to_desktop;
constexpr std::uint32_t primary = platform::display_primary_device;
constexpr std::uint32_t mirroring = platform::display_mirroring_driver;

struct FakeDevice {
    std::string name;
    std::uint32_t flags = 0;
    std::vector<DisplayMode> modes;
};

// Answers from its devices and records each change it is asked for.
class FakeDisplayConfig final : public platform::DisplayConfig {
public:
    DisplayMode current;
    std::uint32_t dpi = 96;
    std::vector<FakeDevice> devices;
    int register_result = 0;
    int apply_result = 0;
    std::vector<std::string> calls;

    std::optional<DisplayMode> current_primary_mode() override { return current; }
    std::uint32_t system_dpi() override { return dpi; }
    std::optional<DisplayDevice> device(std::uint32_t index) override
    {
        if (index >= devices.size())
            return std::nullopt;
        auto const& d = devices[index];
        return DisplayDevice { d.name, "Fake " + d.name, d.flags };
    }
    std::optional<DisplayMode> mode(std::string_view name, std::uint32_t index) override
    {
        for (auto const& d : devices) {
            if (d.name == name)
                return index < d.modes.size() ? std::optional(d.modes[index]) : std::nullopt;
        }
        ADD_FAILURE() << "modes of an unknown device " << name;
        return std::nullopt;
    }
    int register_primary(std::string_view name, DisplayMode const& m) override
    {
        calls.push_back(
            fmt::format("primary {} {}x{} {} bits {} Hz", name, m.width, m.height, m.bits_per_pixel, m.frequency));
        return register_result;
    }
    void register_detach(std::string_view name) override { calls.push_back(fmt::format("detach {}", name)); }
    int apply() override
    {
        calls.push_back("apply");
        return apply_result;
    }
};

DisplayMode mode(std::uint32_t width, std::uint32_t height, std::uint32_t bits = 32, std::uint32_t hz = 60)
{
    return { width, height, bits, hz };
}

struct Case {
    char const* name;
    DisplayMode current;
    std::vector<FakeDevice> devices;
    std::vector<std::string> calls;
    std::vector<std::string> messages;
    std::uint32_t dpi = 96;
    int register_result = 0;
    int apply_result = 0;
};

class UseBestDisplayTest : public logs::test::LogTest { };

TEST_F(UseBestDisplayTest, ChoosesTheLargestModeWithinTheLimitAndMakesItTheOnlyDisplay)
{
    Case const cases[] = {
        { "already primary at its best size, whatever its bits and frequency", mode(1920, 1080, 24, 30),
            { { "A", attached | primary, { mode(1920, 1080), mode(1280, 720), mode(1280, 720, 16) } } }, {},
            { "Primary display is 1920x1080 at 100% scaling",
                "Display device A (Fake A, flags 0x5): [(1280, 720), (1920, 1080)]" } },
        { "the best size, but not the primary display", mode(1920, 1080), { { "A", attached, { mode(1920, 1080) } } },
            { "primary A 1920x1080 32 bits 60 Hz", "apply" },
            { "Primary display is 1920x1080 at 125% scaling", "Display device A (Fake A, flags 0x1): [(1920, 1080)]",
                "Display set to 1920x1080 on A (Fake A)" },
            120 },
        { "a device with only larger modes is listed empty and never detached", mode(2560, 1440),
            { { "A", attached, { mode(1920, 1080) } },
                { "B", attached | primary, { mode(2560, 1440), mode(3840, 2160), mode(1921, 1080) } } },
            { "primary A 1920x1080 32 bits 60 Hz", "apply" },
            { "Primary display is 2560x1440 at 150% scaling", "Display device A (Fake A, flags 0x1): [(1920, 1080)]",
                "Display device B (Fake B, flags 0x5): []", "Display set to 1920x1080 on A (Fake A)" },
            144 },
        { "the higher frequency wins and the other attached device is detached", mode(1920, 1080),
            { { "A", attached | primary, { mode(1920, 1080, 32, 60) } },
                { "B", attached, { mode(1920, 1080, 32, 75) } }, { "C", 0, { mode(800, 600) } } },
            { "primary B 1920x1080 32 bits 75 Hz", "detach A", "apply" },
            { "Primary display is 1920x1080 at 100% scaling", "Display device A (Fake A, flags 0x5): [(1920, 1080)]",
                "Display device B (Fake B, flags 0x1): [(1920, 1080)]",
                "Display device C (Fake C, flags 0x0): [(800, 600)]", "Display set to 1920x1080 on B (Fake B)" } },
        { "a mirroring device is neither logged nor used", mode(1280, 720),
            { { "A", attached | primary, { mode(1280, 720) } }, { "M", attached | mirroring, { mode(1920, 1080) } } },
            {},
            { "Primary display is 1280x720 at 100% scaling", "Display device A (Fake A, flags 0x5): [(1280, 720)]" } },
        { "the larger area wins whatever the order of the devices", mode(1680, 1050),
            { { "B", attached, { mode(1920, 1080) } }, { "A", attached | primary, { mode(1680, 1050, 32, 144) } } },
            { "primary B 1920x1080 32 bits 60 Hz", "detach A", "apply" },
            { "Primary display is 1680x1050 at 100% scaling", "Display device B (Fake B, flags 0x1): [(1920, 1080)]",
                "Display device A (Fake A, flags 0x5): [(1680, 1050)]", "Display set to 1920x1080 on B (Fake B)" } },
        { "equal size: more bits, then the higher frequency, whatever the order of the modes", mode(1024, 768),
            { { "A", attached | primary,
                { mode(1920, 1080, 32, 50), mode(1920, 1080, 16, 75), mode(1920, 1080, 32, 60),
                    mode(1680, 1050, 32, 90), mode(1920, 1080, 32, 59) } } },
            { "primary A 1920x1080 32 bits 60 Hz", "apply" },
            { "Primary display is 1024x768 at 100% scaling",
                "Display device A (Fake A, flags 0x5): [(1680, 1050), (1920, 1080)]",
                "Display set to 1920x1080 on A (Fake A)" } },
        { "equal best modes: the device listed later wins", mode(1280, 1024),
            { { "A", attached | primary, { mode(1280, 1024), mode(1920, 1080) } },
                { "B", attached, { mode(1920, 1080) } } },
            { "primary B 1920x1080 32 bits 60 Hz", "detach A", "apply" },
            { "Primary display is 1280x1024 at 100% scaling",
                "Display device A (Fake A, flags 0x5): [(1280, 1024), (1920, 1080)]",
                "Display device B (Fake B, flags 0x1): [(1920, 1080)]", "Display set to 1920x1080 on B (Fake B)" } },
        { "no device with a usable mode", mode(2560, 1440),
            { { "A", attached | primary, { mode(2560, 1440) } }, { "B", 0, {} } }, {},
            { "Primary display is 2560x1440 at 100% scaling", "Display device A (Fake A, flags 0x5): []",
                "Display device B (Fake B, flags 0x0): []",
                "No display device with a mode found, keeping the current display" } },
        { "a refused registration changes nothing else", mode(1280, 720),
            { { "A", attached | primary, { mode(1280, 720) } }, { "B", attached, { mode(1920, 1080) } } },
            { "primary B 1920x1080 32 bits 60 Hz" },
            { "Primary display is 1280x720 at 100% scaling", "Display device A (Fake A, flags 0x5): [(1280, 720)]",
                "Display device B (Fake B, flags 0x1): [(1920, 1080)]",
                "Registering 1920x1080 as the primary display failed with result -2, keeping the current display" },
            96, -2 },
        { "a refused apply is logged", mode(1280, 720),
            { { "A", attached | primary, { mode(1280, 720) } }, { "B", attached, { mode(1920, 1080) } } },
            { "primary B 1920x1080 32 bits 60 Hz", "detach A", "apply" },
            { "Primary display is 1280x720 at 100% scaling", "Display device A (Fake A, flags 0x5): [(1280, 720)]",
                "Display device B (Fake B, flags 0x1): [(1920, 1080)]",
                "Applying the display change failed with result -1" },
            96, 0, -1 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const logged_before = messages().size();
        FakeDisplayConfig displays;
        displays.current = c.current;
        displays.dpi = c.dpi;
        displays.devices = c.devices;
        displays.register_result = c.register_result;
        displays.apply_result = c.apply_result;
        use_best_display(displays);
        EXPECT_THAT(displays.calls, ElementsAreArray(c.calls));
        auto const logged = messages();
        EXPECT_THAT(std::vector(logged.begin() + static_cast<std::ptrdiff_t>(logged_before), logged.end()),
            ElementsAreArray(c.messages));
    }
}

} // namespace
} // namespace larkspire::cloud::display
