// What the update flow gets of the shell (updater::Neighbours), and the start of its threads; what the per-user
// install of the copy for all users gets (install::MachineCopyPorts).
#pragma once

#include "base/app_handle.h"

namespace larkspire::app {

// Manages the updater's neighbours: the menus, the execution thread, the main window, the sign-in, the proxy
// lookup and the browser extensions.
void wire_updater(AppHandle const&);
// The update-check thread and the watcher of required updates, outside cloud mode; they end with the application.
void start_update_threads(AppHandle const&);
// Manages the per-user install's ports: the proxy lookup and the install window's close.
void wire_machine_copy(AppHandle const&);

} // namespace larkspire::app
