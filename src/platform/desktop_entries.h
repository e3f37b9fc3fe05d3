// The agent's entries in the user's desktop: the start at login, the launchers on the desktop and in the
// applications menu, and the handler of the app's URL scheme.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

// What an entry starts and shows.
struct LaunchTarget {
    std::filesystem::path executable; // Absolute; its folder is the working folder.
    std::string name;
    std::string comment;
    std::string icon; // An icon name of the theme.
};

enum class ShortcutLocation { Desktop, StartMenu };

enum class AutostartState {
    Missing,
    Enabled,
    SwitchedOff, // The entry is there, but the user switched it off in the desktop's start-up settings.
};

// Any thread; each call reads or writes the entries as they are then.
class DesktopEntries {
public:
    virtual ~DesktopEntries() = default;

    // An entry that can't be read or is no entry at all is an error.
    virtual Result<AutostartState> autostart_state() const = 0;
    // Writes the entry that starts the target at login, replacing one that is there.
    virtual Result<> enable_autostart(LaunchTarget const&) = 0;
    virtual Result<> disable_autostart() = 0;

    // Writes the launcher of the target named after it in the location, replacing one of that name without a
    // moment in which there is none; gives its path.
    virtual Result<std::filesystem::path> write_shortcut(ShortcutLocation, LaunchTarget const&) = 0;

    // Makes the target the user's handler of URLs of the scheme ("larkspire"), which it gets as its one argument.
    virtual Result<> register_url_scheme(std::string_view scheme, LaunchTarget const&) = 0;
};

} // namespace larkspire::platform
