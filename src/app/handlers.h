// The handlers that the application installs on the frame: the commands of the web pages, the menu events, the
// second start and the run events.
// FIXME: stand-ins until the commands, menus, second start and exit are built: they do nothing (a command is
// rejected as unknown).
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
