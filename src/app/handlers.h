// The handlers that the application installs on the frame: the commands of the web pages, the menu events, the
// second start and its deep links, and the run events, which end the agent only when it asks to end.
// The commands go to dispatch_command (commands.h), the menu events to on_menu_event (menu.h).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/menu.h"
#include "framework/app_frame.h"

namespace larkspire::app {

void invoke_handler(AppHandle const&, framework::Invoke);

// A second start of the agent: the main window comes forward; in the all-users copy the start's arguments go to
// the per-user copy's hand-over on a thread of its own.
void second_instance(AppHandle const&, std::vector<std::string> arguments, std::string working_folder);

// The listener of "deep-link://new-url": a payload that is a list of URLs is logged as "Opened with {}", the values
// of their queries masked, and brings the main window forward; any other payload is ignored without a word.
void on_deep_link(AppHandle const&, nlohmann::json const& payload);

// Exit requested without a code (the frame's own, after the last window closed) is prevented. With a code: the
// request is recorded and logged, the desktop put back in order ("app exit") and the main window's place saved.
// Exit: logged, the IPC marker removed when it is this agent's, and the log upload given at most 2 s.
void on_run_event(AppHandle const&, framework::RunEvent&);

// A start whose set-up failed, so that the event loop never ran and no Exit came: the IPC marker, written before
// the failure, is removed when it is this agent's.
void on_failed_start(AppHandle const&);

} // namespace larkspire::app
