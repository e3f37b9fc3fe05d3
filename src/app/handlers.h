// The handlers that the application installs on the frame: the commands of the web pages, the menu events, the
// second start and the run events.
// The commands go to dispatch_command (commands.h), the menu events to on_menu_event (menu.h).
// FIXME: stand-ins until the second start and exit are built: they only log the exit.
#pragma once

#include <string>
#include <vector>

#include "app/menu.h"
#include "framework/app_frame.h"

namespace larkspire::app {

void invoke_handler(AppHandle const&, framework::Invoke);
void second_instance(AppHandle const&, std::vector<std::string> arguments, std::string working_folder);
void on_run_event(AppHandle const&, framework::RunEvent&);

} // namespace larkspire::app
