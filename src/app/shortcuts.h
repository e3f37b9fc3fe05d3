// The menu items that make a launcher of the running agent on the desktop or in the applications menu. Log lines
// go under larkspire_app_lib::menu.
#pragma once

#include <string_view>

#include "base/app_handle.h"
#include "platform/desktop_entries.h"

namespace larkspire::app {

// "Desktop" or "StartMenu", as the log lines name the location.
std::string_view location_name(platform::ShortcutLocation);

// The thread's body: writes the launcher, replacing one of the same name, and tells the user the outcome in a
// dialog ("Snelkoppeling is aangemaakt.", or "Snelkoppeling kon niet worden aangemaakt." with the log line "Shortcut
// in {} could not be created: {}"). An old launcher stays whole when the new one can't be written.
void write_shortcut(AppHandle const&, platform::ShortcutLocation, platform::DesktopEntries&);

} // namespace larkspire::app
