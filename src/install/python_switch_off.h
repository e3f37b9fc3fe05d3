// The switch-off of the earlier generation, the body of the thread "python migration": its `_internal` folder
// removed, its shortcuts taken over, its files folders removed once its updater is done with them, and, when the
// import allows it, its settings and keyring entries removed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/clock.h"
#include "install/python_app.h"
#include "platform/credentials.h"
#include "platform/desktop_entries.h"
#include "platform/registry.h"
#include "platform/shortcut_takeover.h"

namespace larkspire::python_migration {

// The earlier generation's own folder in the applications menu.
inline constexpr std::string_view menu_folder_name = "Larkspire";
// A files folder's "update.lock" younger than this keeps its updater at work.
inline constexpr std::chrono::seconds fresh_lock_age { 600 };
inline constexpr std::chrono::seconds lock_poll_interval { 5 };

struct SwitchOffParts {
    platform::Registry& registry;
    std::shared_ptr<platform::Credentials> keyring; // The earlier generation's.
    platform::ShortcutTakeover& shortcuts;
    std::optional<platform::LaunchTarget> agent; // None when the running executable is unknown.
    Clock const& clock;                          // Its system time ages the lock files.
    // Sleeps the duration, or less when the stop comes.
    std::function<void(std::chrono::seconds, std::stop_token const&)> sleep;
};

namespace sys {
// With the import's result: whether the earlier generation's settings and keyring entries may go. A stop ends
// the wait for a lock, and the work with it.
void switch_off_python_app(
    SwitchOffParts const&, PythonApp const&, bool may_remove_settings, std::stop_token const& stop = {});
} // namespace sys

} // namespace larkspire::python_migration
