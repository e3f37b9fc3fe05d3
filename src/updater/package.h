// The update package on Linux: a gzip-compressed tar archive, signed with minisign, that holds the new version's
// executable "larkspire". That executable is its own installer: started from the unpacked package with
// "--install ROOT" (and "--after PID", the process to wait for), it puts itself into the version folder
// ROOT/<version>, switches the link ROOT/current to it atomically and starts the agent from it. A user installs
// the first version the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/desktop_entries.h"

namespace larkspire::updater::package {

inline constexpr std::string_view executable_name = "larkspire";
inline constexpr std::string_view current_link = "current";
inline constexpr std::string_view show_progress_variable = "LARKSPIRE_SHOW_PROGRESS";

// The executable's bytes from the archive (a regular file at its top level, at most 512 MiB).
Result<std::string> executable_of(std::string_view archive);

// ROOT of an agent that runs from ROOT/<version>/larkspire with ROOT/current linking to that folder.
Result<std::filesystem::path> install_root_of(std::filesystem::path const& executable);

// What the desktop's entries start for an agent at `executable`: ROOT/current/larkspire when it runs from a
// version folder of ROOT, so that no entry stays behind at a version that an update replaces, else the executable
// itself; named and described after the product, with its icon.
platform::LaunchTarget launch_target_of(std::filesystem::path const& executable);

// Removes ROOT's version folders (named by a semantic version) but those of `keep`; nothing else in ROOT is
// touched. A folder that can't be removed stays, silently: the next install tries again.
void remove_old_versions(std::filesystem::path const& root, std::span<std::string const> keep);

// Unpacks the package's executable into a fresh private folder and starts it as the installer of this agent's
// ROOT, after this process; LARKSPIRE_SHOW_PROGRESS=1 in its environment only when `show_progress`.
Result<> start_installer(std::string_view archive, std::filesystem::path const& root, bool show_progress);

struct InstallArguments {
    std::filesystem::path root;
    std::optional<std::uint32_t> after;
};
// The installer's arguments, when the command line (program first) asks for the install.
std::optional<InstallArguments> install_arguments(std::span<std::string const> arguments);
// The installer's whole run; gives the exit code. Besides the version it writes the applications menu's launcher
// into `entries`, pointing at ROOT/current, and keeps only the new and the previous version's folders.
int run_installer(InstallArguments const&, platform::DesktopEntries& entries);

// Puts `executable` into ROOT/<version> and switches ROOT/current to it. `version` must be a semantic version.
Result<std::filesystem::path> install_version(
    std::filesystem::path const& root, std::string_view version, std::filesystem::path const& executable);

} // namespace larkspire::updater::package
