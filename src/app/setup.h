// The set-up that the frame runs once when the event loop starts: brings up what lives as long as the process.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire::app {

// `arguments` in debug form: ["a", "b \"c\""], each text quoted with its quotes, backslashes and control
// characters escaped.
std::string debug_list(std::span<std::string const> arguments);

// "Starting {} {} (commit {}) {} with args {}, admin: {}, integrity: {}, DPI awareness: {}" for the arguments
// after the program path.
std::string start_banner(std::span<std::string const> arguments);

// FIXME: only the log folder and its summaries thread, the start banner, the settings store, the all-users copy's early end and the cloud-mode line so far; the
// log threads, settings store, backend connection, IPC listener, execution thread, tray, main window and the
// registration and update threads follow with their parts.
Result<> setup(AppHandle const& app, std::vector<std::string> const& arguments);

} // namespace larkspire::app
