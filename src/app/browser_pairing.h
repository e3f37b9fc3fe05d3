// The tray's pairing of browser windows with the localhost bridge, over the desktop that the executions drive.
#pragma once

#include "app/rpa_services.h"
#include "browser/bridge_pairing.h"

namespace larkspire::app {

// The bridge with the native-messaging diagnostics of this user's browsers, and the desktop's windows and keys.
// Without a display no window is found and no key is pressed.
rpa::browser::PairingEnvironment pairing_environment(ExecutionDesktop const&);

} // namespace larkspire::app
