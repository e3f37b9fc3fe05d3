// Whether the X server is XWayland, the X server of a Wayland session: there an X client sees and drives only the
// other X clients, none of the session's own windows. Told by the server itself (it offers the XWAYLAND
// extension), not by the environment, which also names Wayland for an Xvfb or Xorg started from a Wayland desktop.
#pragma once

#include "base/result.h"

namespace larkspire::platform::linux {

// Asks the server that DISPLAY names, on a connection of its own; fails when there is none.
Result<bool> x_server_is_xwayland();

} // namespace larkspire::platform::linux
