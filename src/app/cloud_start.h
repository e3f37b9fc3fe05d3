// Cloud mode's thread, wired to the shell: the host registration, the desktop of this display, the sign-in's
// token in the sign-in's state, the menus, the backend connection and the log upload.
#pragma once

#include "base/app_handle.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::app {

// Starts the unnamed cloud thread; lives as long as the application. Without a runtime the sign-in can't run: logged.
void start_cloud_thread(AppHandle const&, Runtime*);

} // namespace larkspire::app
