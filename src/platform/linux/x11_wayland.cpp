#include "platform/linux/x11_wayland.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include <X11/Xlib.h>

namespace larkspire::platform::linux {

Result<bool> x_server_is_xwayland()
{
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), XCloseDisplay);
    if (!display) {
        char const* name = std::getenv("DISPLAY");
        return failure(
            "open the X display", name ? fmt::format("cannot connect to \"{}\"", name) : "DISPLAY is not set");
    }
    int opcode = 0, event_base = 0, error_base = 0;
    return XQueryExtension(display.get(), "XWAYLAND", &opcode, &event_base, &error_base) != 0;
}

} // namespace larkspire::platform::linux
