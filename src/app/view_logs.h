// The menu's action that shows the user the log file: in the text editor while it holds entries, or a message that
// everything has gone to the backend.
#pragma once

#include "base/app_handle.h"
#include "platform/folders.h"

namespace larkspire::app {

// Main thread (a menu event). When logs.jsonl in the application data folder exists and is not empty, opens it
// in the user's text editor through the frame's opener; otherwise (everything was uploaded) shows the dialog
// "Alle logs zijn verstuurd." under the product's name, without waiting for the user.
void view_logs(AppHandle const&, platform::Folders const&);

} // namespace larkspire::app
