// The DPI an X11 desktop renders at. GNOME, KDE and Xfce on X11 scale through Xft.dpi, in the resources on the
// root window or in the Xft/DPI setting of the XSETTINGS manager, not through the monitors' physical size; one
// value serves every monitor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

struct _XDisplay;

namespace larkspire::platform::linux {

// Xft.dpi of the root window's RESOURCE_MANAGER property as it is now (Xlib's XResourceManagerString is a copy
// made when the connection opened, which misses a desktop that sets it later), else the XSETTINGS manager's
// Xft/DPI, else 96. The caller holds whatever lock guards the connection.
std::uint32_t desktop_dpi(_XDisplay* display);

// Xft.dpi of a resource text ("Xft.dpi:\t144"); none when absent or not a usable number.
std::optional<std::uint32_t> resource_dpi(std::string_view resources);

// The integer setting `name` of an _XSETTINGS_SETTINGS value in the XSETTINGS wire format; none when absent,
// of another type, or the data is cut short.
std::optional<std::int32_t> xsettings_integer(std::span<std::uint8_t const> settings, std::string_view name);

} // namespace larkspire::platform::linux
