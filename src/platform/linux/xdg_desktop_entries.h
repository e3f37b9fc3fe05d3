// platform::DesktopEntries as the XDG specifications have them: Desktop Entry files (.desktop) for the launchers in
// $XDG_DATA_HOME/applications and on the desktop (`xdg-user-dir DESKTOP`), the start at login in
// $XDG_CONFIG_HOME/autostart, and the URL scheme as a hidden entry with its x-scheme-handler type made the
// default with xdg-mime. Every file is written to a temporary name and renamed over the old one.
//
// The start at login counts as switched off by the user when its entry says Hidden=true or
// X-GNOME-Autostart-enabled=false, as the desktops' start-up settings write it; such an entry is left alone.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_entries.h"

namespace larkspire::platform::linux {

// A value of a string key as the Desktop Entry format writes it: backslash, line feed, tab and carriage return
// escaped, and a leading space as \s.
std::string desktop_string(std::string_view text);
// An argument of the Exec key: in double quotes, with ", `, $ and \ escaped inside them and % doubled; the Exec
// value is then written as a string (desktop_string).
std::string exec_argument(std::string_view text);

struct DesktopEntry {
    LaunchTarget target;
    std::vector<std::string> exec_after = {}; // Exec's field codes after the executable ("%u"), as they are.
    std::vector<std::pair<std::string, std::string>> extra = {}; // Further keys, in order, values as written.
};
// The whole file: the [Desktop Entry] group with Type, Version, Name, Comment, Exec, Path, Icon, Terminal and the
// extra keys.
std::string desktop_entry_text(DesktopEntry const&);

// The autostart state that a file's text gives: SwitchedOff for Hidden=true or X-GNOME-Autostart-enabled=false in
// its [Desktop Entry] group, Enabled otherwise; an error when the text has no such group.
Result<AutostartState> autostart_state_of(std::string_view text);

// The user's desktop folder, as `xdg-user-dir DESKTOP` names it.
Result<std::filesystem::path> xdg_desktop_folder();

struct XdgDesktopPaths {
    std::filesystem::path config_home; // $XDG_CONFIG_HOME, else ~/.config (the home as user_home.h finds it)
    std::filesystem::path data_home;   // $XDG_DATA_HOME, else ~/.local/share
    std::string identifier;            // The application identifier: the autostart and URL entries' name.
    std::string launcher_name;         // The launchers' file name without ".desktop" (the product's name).
    // Why the folders above must not be used: one that stands in for a missing home, in the shared temporary
    // folder, isn't the user's own. Every operation then fails with it.
    std::optional<Error> refused = std::nullopt;

    static XdgDesktopPaths of_process(std::string identifier, std::string launcher_name);
};

class XdgDesktopEntries final : public DesktopEntries {
public:
    explicit XdgDesktopEntries(XdgDesktopPaths);

    std::filesystem::path autostart_file() const;
    std::filesystem::path applications_folder() const;
    std::filesystem::path url_handler_file() const;

    Result<AutostartState> autostart_state() const override;
    Result<> enable_autostart(LaunchTarget const&) override;
    Result<> disable_autostart() override;
    Result<std::filesystem::path> write_shortcut(ShortcutLocation, LaunchTarget const&) override;
    Result<> register_url_scheme(std::string_view scheme, LaunchTarget const&) override;

private:
    Result<std::filesystem::path> desktop_folder() const;
    XdgDesktopPaths m_paths;
};

} // namespace larkspire::platform::linux
