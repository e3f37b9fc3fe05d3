// The set-up that the frame runs once when the event loop starts: brings up what lives as long as the process.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire {
class Runtime;
}
namespace larkspire::settings {
class SettingsStore;
}

namespace larkspire::app {

// `arguments` in debug form: ["a", "b \"c\""], each text quoted with its quotes, backslashes and control
// characters escaped.
std::string debug_list(std::span<std::string const> arguments);

// "Starting {} {} (commit {}) {} with args {}, admin: {}, integrity: {}, DPI awareness: {}" for the arguments
// after the program path.
std::string start_banner(std::span<std::string const> arguments);

// What the pending update of the settings store says about this start: logs the outcome of an update installed
// before it and clears the key. Gives whether this start follows an automatic update to this very version.
bool confirm_pending_update(settings::SettingsStore&, std::string_view running_version);

// The application's task runtime, started by the set-up; nullptr before, or when it couldn't start.
Runtime* app_runtime(AppHandle const&);

// The end of what the set-up started, on the main thread once the event loop has ended: a running execution is
// stopped (as by the user) and the thread "rpa" joined, then the task runtime stops, then the application ends,
// which stops the other threads in the reverse order of their start, "log upload" last, and the entries left in
// the execution's in-memory log are written to the log file.
void shut_down(AppHandle const& app);

Result<> setup(AppHandle const& app, std::vector<std::string> const& arguments);

} // namespace larkspire::app
