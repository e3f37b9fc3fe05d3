// What the update flow gets of the shell (updater::Neighbours), and the start of its threads.
#pragma once

#include "base/app_handle.h"

namespace larkspire::app {

// Manages the updater's neighbours: the menus, the execution thread, the main window, the sign-in, the proxy
// lookup and the browser extensions.
void wire_updater(AppHandle const&);
// The update-check thread and the watcher of required updates, outside cloud mode; they end with the application.
void start_update_threads(AppHandle const&);

} // namespace larkspire::app
