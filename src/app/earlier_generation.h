// The earlier generation's detection, import and switch-off wired to the agent: the Linux stand-ins of its
// registry keys, installer database and keyring, and the agent's login, proxy and host registration.
#pragma once

#include "base/app_handle.h"

namespace larkspire::platform::linux {
class XdgFolders;
}

namespace larkspire::app {

// Outside cloud mode, once the settings store and the sign-in's services exist: blocks until the import is done
// and leaves the switch-off running in the application's state.
void detect_earlier_generation(AppHandle const&, platform::linux::XdgFolders const&);

} // namespace larkspire::app
