// Menus as data: what the tray icon's menu and a window's menu bar hold, built whole by the application and handed
// to the frame, which shows them and reports the item chosen by its identifier (MenuEventHandler). Texts may mark
// an access key with "&" before its letter; accelerators are written as "CmdOrCtrl+Q" or "F5", where "CmdOrCtrl"
// is the Control key here.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace larkspire::framework {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::optional<std::string> accelerator = {};
    friend bool operator==(MenuItem const&, MenuItem const&) = default;
};

struct CheckMenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    friend bool operator==(CheckMenuItem const&, CheckMenuItem const&) = default;
};

struct MenuSeparator {
    friend bool operator==(MenuSeparator const&, MenuSeparator const&) = default;
};

struct MenuEntry;

struct Submenu {
    std::string text;
    bool enabled = true;
    std::vector<MenuEntry> entries = {};
    friend bool operator==(Submenu const&, Submenu const&) = default;
};

struct MenuEntry {
    std::variant<MenuItem, CheckMenuItem, MenuSeparator, Submenu> value;
    friend bool operator==(MenuEntry const&, MenuEntry const&) = default;
};

struct Menu {
    std::vector<MenuEntry> entries = {};
    friend bool operator==(Menu const&, Menu const&) = default;
};

// The text with its access key marked as GTK and dbusmenu mark it: "&Over" → "_Over", a literal "_" doubled, "&&"
// a literal "&".
std::string underscore_mnemonics(std::string const& text);

} // namespace larkspire::framework
