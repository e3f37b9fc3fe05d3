#include "platform/linux/x11_desktop_dpi.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace larkspire::platform::linux {

namespace {

struct FreeX {
    void operator()(void* data) const { XFree(data); }
};

// The whole of a property of `window`, or none when it isn't set or has another type or format.
std::optional<std::vector<std::uint8_t>> property_bytes(Display* display, Window window, Atom property, Atom type)
{
    Atom actual_type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    // A length in 32-bit units large enough for any real resource text or settings block.
    if (XGetWindowProperty(
            display, window, property, 0, 1 << 20, False, type, &actual_type, &format, &items, &left, &data)
        != Success)
        return std::nullopt;
    std::unique_ptr<unsigned char, FreeX> owned(data);
    if (data == nullptr || actual_type != type || format != 8)
        return std::nullopt;
    return std::vector<std::uint8_t>(data, data + items);
}

std::optional<std::uint32_t> xsettings_dpi(Display* display)
{
    std::string const selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(display));
    Window const owner = XGetSelectionOwner(display, XInternAtom(display, selection.c_str(), False));
    if (owner == 0)
        return std::nullopt;
    Atom const settings_atom = XInternAtom(display, "_XSETTINGS_SETTINGS", False);
    // The manager may go away meanwhile: a failed request then reaches the connection's error record.
    auto const settings = property_bytes(display, owner, settings_atom, settings_atom);
    if (!settings)
        return std::nullopt;
    // In 1024ths of a DPI; -1 means "the default".
    auto const value = xsettings_integer(*settings, "Xft/DPI");
    if (!value || *value < 1024 || *value >= 10000 * 1024)
        return std::nullopt;
    return static_cast<std::uint32_t>(std::lround(*value / 1024.0));
}

} // namespace

std::optional<std::uint32_t> resource_dpi(std::string_view text)
{
    constexpr std::string_view key = "Xft.dpi:";
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(start, end - start);
        if (line.starts_with(key)) {
            double const dpi = std::strtod(std::string(line.substr(key.size())).c_str(), nullptr);
            if (dpi >= 1 && dpi < 10000)
                return static_cast<std::uint32_t>(std::lround(dpi));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<std::int32_t> xsettings_integer(std::span<std::uint8_t const> settings, std::string_view name)
{
    if (settings.size() < 12)
        return std::nullopt;
    bool const big_endian = settings[0] == 1; // MSBFirst
    auto card16 = [&](std::size_t at) {
        return big_endian ? std::uint32_t(settings[at] << 8 | settings[at + 1])
                          : std::uint32_t(settings[at + 1] << 8 | settings[at]);
    };
    auto card32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= std::uint32_t(settings[at + (big_endian ? 3 - i : i)]) << (8 * i);
        return value;
    };
    auto padded = [](std::size_t length) { return (length + 3) & ~std::size_t(3); };
    std::uint32_t const count = card32(8);
    std::size_t at = 12;
    for (std::uint32_t index = 0; index < count; ++index) {
        if (settings.size() - at < 4)
            return std::nullopt;
        std::uint8_t const type = settings[at];
        std::size_t const name_length = card16(at + 2);
        at += 4;
        if (settings.size() - at < padded(name_length) + 4)
            return std::nullopt;
        std::string_view const setting_name(reinterpret_cast<char const*>(settings.data() + at), name_length);
        at += padded(name_length) + 4; // The name, then the serial of its last change.
        std::size_t value_length = 0;
        switch (type) {
        case 0: // Integer
            value_length = 4;
            break;
        case 1: // String
            if (settings.size() - at < 4)
                return std::nullopt;
            value_length = 4 + padded(card32(at));
            break;
        case 2: // Colour
            value_length = 8;
            break;
        default:
            return std::nullopt;
        }
        if (settings.size() - at < value_length)
            return std::nullopt;
        if (type == 0 && setting_name == name)
            return static_cast<std::int32_t>(card32(at));
        at += value_length;
    }
    return std::nullopt;
}

std::uint32_t desktop_dpi(Display* display)
{
    Window const root = DefaultRootWindow(display);
    if (auto resources = property_bytes(display, root, XA_RESOURCE_MANAGER, XA_STRING)) {
        std::string_view const text(reinterpret_cast<char const*>(resources->data()), resources->size());
        if (auto dpi = resource_dpi(text))
            return *dpi;
    }
    return xsettings_dpi(display).value_or(96);
}

} // namespace larkspire::platform::linux
