// The host operations of this build, by the dispatcher's groups: the one place that names every module serving
// scripts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "browser/browser_environment.h"
#include "platform/clipboard.h"
#include "rpa/api/dispatcher.h"
#include "rpa/desktop/clipboard_api.h"
#include "rpa/desktop/desktop_operations.h"

namespace larkspire::app {

// The groups of this build over the progress windows' record (null: none), the desktop group's seams, the
// desktop's clipboard (null: none, so that the clipboard functions fail) with the foreground window's title for
// the copy's log, and the browser's environment (null: none). Until their own work exists, the window operations
// of the desktop group (without a window group in `desktop`) and, without `browser`, the browser part of the
// dispatcher's own group take their names and answer InternalError "The host operation {} is not available yet".
// The clipboard functions share the desktop group's cover check; an unset `desktop.expect_copy` becomes the
// clipboard's.
rpa::api::DispatcherGroups host_operation_groups(std::shared_ptr<rpa::api::ProgressDisplay> progress,
    rpa::desktop::DesktopSeams desktop = {}, std::shared_ptr<platform::Clipboard> clipboard = {},
    std::function<std::string()> foreground_title = {},
    std::shared_ptr<rpa::browser::BrowserEnvironment const> browser = {});

} // namespace larkspire::app
