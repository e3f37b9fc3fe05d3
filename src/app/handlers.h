// The handlers that the application installs on the frame: the commands of the web pages, the menu events, the
// second start and the run events.
// The commands go to dispatch_command (commands.h).
// FIXME: stand-ins until the menus, second start and exit are built: they do nothing but sign out on log_out and
// log the exit.
#pragma once

#include <string>
#include <vector>

#include "framework/app_frame.h"

namespace larkspire::app {

void invoke_handler(AppHandle const&, framework::Invoke);
void on_menu_event(AppHandle const&, std::string const& item_id);
void second_instance(AppHandle const&, std::vector<std::string> arguments, std::string working_folder);
void on_run_event(AppHandle const&, framework::RunEvent&);

} // namespace larkspire::app
