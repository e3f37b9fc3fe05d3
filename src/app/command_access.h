// Which windows may call the commands of the web pages. Every command has an allow and a deny permission
// ("allow-get-proxy-status", "deny-get-proxy-status"); the app's own windows get every allow permission and no
// deny permission, other windows none. The frame refuses calls its grants don't allow; the command handler checks
// the same table by the caller's label, so access holds whatever grants the frame was given.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "framework/context.h"

namespace larkspire::app {

// Window labels, or prefixes followed by "*".
inline constexpr std::array<std::string_view, 6> command_windows {
    "install",
    "main",
    "pause",
    "progress-*",
    "settings",
    "update",
};

// "allow-" or "deny-" followed by the command's name with hyphens for underscores.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// Every command for the windows above: the grants of the frame's context.
std::vector<framework::CommandGrant> command_grants();

// Whether the window with that label may call the command.
bool may_call(std::string_view window_label, std::string_view command);

} // namespace larkspire::app
