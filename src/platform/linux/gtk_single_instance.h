// The single-instance claim on GIO: a lock file held for the life of the agent decides which process is the first;
// the first listens on a Unix socket (mode 0600, in the 0700 application data folder) and takes the command lines
// of later starts from peers of its own user only; a later start writes its command line there, waits for the
// first's acknowledgement, and is done.
#pragma once

#include <filesystem>
#include <functional>

#include "base/result.h"
#include "framework/single_instance.h"
#include "framework/window_system.h"

namespace larkspire::platform::linux {

// Main thread, before the event loop runs; `on_second_start` then runs on the GLib main loop.
Result<framework::InstanceOutcome> claim_gtk_instance(std::filesystem::path const& folder,
    framework::SecondStart const& start, std::function<void(framework::SecondStart)> on_second_start);

} // namespace larkspire::platform::linux
