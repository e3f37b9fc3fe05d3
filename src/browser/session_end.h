// The end of an execution's browser work: every extension is told that the session is over and its log is
// uploaded; for browsers whose log did not arrive the extension's storage folders, where it keeps the log, are
// archived and uploaded; the session record is emptied. Nothing here fails the execution.
#pragma once

#include <filesystem>
#include <string>

#include "browser/browser_environment.h"

namespace larkspire::rpa::browser {

void end_browser_session(RpaContext&, BrowserEnvironment const&);

// From the profile folder two levels above the storage folder: runs of characters other than ASCII letters and
// digits become one '-', and '-' goes from both ends; empty without such a folder.
std::string profile_label(std::filesystem::path const& storage_folder);

} // namespace larkspire::rpa::browser
