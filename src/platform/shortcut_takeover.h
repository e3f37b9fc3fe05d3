// Another program's shortcuts taken over by this one: the launchers that start it from the desktop or the
// applications menu are pointed at this program, and those that start it at login or sit in its own menu folder
// are deleted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_entries.h"

namespace larkspire::platform {

struct ShortcutReport {
    // One line per shortcut changed: "pointed to this app: {path}" or "removed {path}".
    std::vector<std::string> lines;
    // The first failure; the work went on past it.
    std::optional<std::string> error;
};

// Any thread but the event loop's (it may run a desktop tool).
class ShortcutTakeover {
public:
    virtual ~ShortcutTakeover() = default;
    // Shortcuts whose program is `old_executable` (letter case aside): pointed at `agent` with their arguments
    // dropped, or deleted in the menu folder `menu_folder` and at login; the menu folder goes when that leaves
    // it empty. Shortcuts in sub-folders and those of other programs stay as they are.
    virtual ShortcutReport take_over(
        std::filesystem::path const& old_executable, std::string_view menu_folder, LaunchTarget const& agent)
        = 0;
};

} // namespace larkspire::platform
