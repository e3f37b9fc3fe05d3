// The host operations of this build, by the dispatcher's groups: the one place that names every module serving
// scripts.
#pragma once

#include <memory>

#include "rpa/api/dispatcher.h"
#include "rpa/desktop/desktop_operations.h"

namespace larkspire::app {

// The groups of this build over the progress windows' record (null: none) and the desktop group's seams. Until
// their own work exists, the window operations of the desktop group (without a window group in `desktop`) and
// the parts of the dispatcher's own group (vision, clipboard, browser) take their names and answer InternalError
// "The host operation {} is not available yet".
rpa::api::DispatcherGroups host_operation_groups(
    std::shared_ptr<rpa::api::ProgressDisplay> progress, rpa::desktop::DesktopSeams desktop = {});

} // namespace larkspire::app
