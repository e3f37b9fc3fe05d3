// The installation of the downloaded update and the restart into the new version, and the watcher that installs
// a required update by itself while nobody uses the agent.
#pragma once

#include <stop_token>

#include "base/app_handle.h"
#include "updater/update_state.h"

namespace larkspire::updater::install {

// Returns only when the install did not happen (no download, or a failure); on success the application is asked
// to exit with code 0 while the installer waits for this process to end.
void install_update(AppHandle const&, InstallTrigger);

// Every 60 s one cycle, until the stop.
void watch_required_update(AppHandle const&, std::stop_token);
// One cycle without the sleep.
void watch_cycle(AppHandle const&);

inline constexpr std::string_view log_target = "larkspire_app_lib::updater::install";

} // namespace larkspire::updater::install
