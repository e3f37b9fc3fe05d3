// The displays of the desktop and their modes, to make one display the only one: devices and modes by index as
// the system lists them, changes registered one by one and then applied at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::platform {

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t frequency = 0; // Hz; 0 when the system doesn't know it.
    friend bool operator==(DisplayMode const&, DisplayMode const&) = default;
};

// State flags of a display device.
inline constexpr std::uint32_t display_attached_to_desktop = 0x1;
inline constexpr std::uint32_t display_primary_device = 0x4;
// Shows what another device shows.
inline constexpr std::uint32_t display_mirroring_driver = 0x8;

struct DisplayDevice {
    std::string name;        // Unique among the devices; what the other calls take.
    std::string description; // For the log.
    std::uint32_t flags = 0;
};

// Result code of a change: 0 is success, anything else a failure the log shows.
inline constexpr int display_change_successful = 0;
inline constexpr int display_change_failed = -1;

class DisplayConfig {
public:
    virtual ~DisplayConfig() = default;
    // The primary display's current width and height (the other fields as known); none when nothing shows.
    virtual std::optional<DisplayMode> current_primary_mode() = 0;
    // Dots per inch of the desktop, 96 at 100 % scaling.
    virtual std::uint32_t system_dpi() = 0;
    // None past the last device.
    virtual std::optional<DisplayDevice> device(std::uint32_t index) = 0;
    // None past the device's last mode.
    virtual std::optional<DisplayMode> mode(std::string_view device_name, std::uint32_t index) = 0;
    // Registers the device as the primary display at (0, 0) in this mode; nothing changes before apply().
    virtual int register_primary(std::string_view device_name, DisplayMode const& mode) = 0;
    // Registers the device to leave the desktop; nothing changes before apply().
    virtual void register_detach(std::string_view device_name) = 0;
    // Carries out the registered changes at once.
    virtual int apply() = 0;
};

} // namespace larkspire::platform
