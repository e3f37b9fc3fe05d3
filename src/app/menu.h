// The tray menu and the main window's menu, rebuilt from scratch by whoever changes what they show.
#pragma once

#include "base/app_handle.h"

namespace larkspire::app {

// FIXME: there is no tray or window menu yet; this does nothing until they are built.
void update_menu(AppHandle const&);

} // namespace larkspire::app
