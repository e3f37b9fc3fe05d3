// The application frame of the agent: its configuration and what the agent registers on the frame.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/build_settings.h"
#include "framework/app_frame.h"
#include "framework/context.h"

namespace larkspire::app {

// The one scheme of the app's deep links ("larkspire://…").
inline constexpr std::string_view deep_link_scheme = "larkspire";

// The configuration the frame is built from.
framework::Context make_context(BuildSettings const&);

// Registers on `frame`, in this order: the plug-ins single instance, log, deep links, start at login, opener,
// dialogs, updater and store; the managed UpdateState, then AuthState; the set-up, which gets `arguments`
// (program path first), the menu-event handler and the command handler.
void register_application(framework::AppFrame& frame, framework::Context const&, std::vector<std::string> arguments);

} // namespace larkspire::app
