// Where the browsers keep their profiles and the extension its storage ("Local Extension Settings/<id>" in a
// profile): the sign that the extension is installed, and what the end of a session archives when its log did not
// arrive. Only folders are looked at; nothing talks to a browser.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "browser/browser_environment.h"

namespace larkspire::rpa::browser {

// The browser's folder in the config folder (google-chrome, chromium, microsoft-edge, opera); none for Firefox,
// which keeps its add-on storage elsewhere, and none without a config folder.
std::optional<std::filesystem::path> data_directory(ProfileRoots const&, BrowserType);
// The data folder, then its direct subfolders in path order.
std::vector<std::filesystem::path> profile_folders(std::filesystem::path const& data_folder);
// The extension's storage folder of each profile that has one, in the profiles' order.
std::vector<std::filesystem::path> extension_storage_folders(
    std::vector<std::filesystem::path> const& profiles, std::string const& extension_id);
// The three steps above, with the diagnosis of what is installed in the log when nothing is found.
std::vector<std::filesystem::path> find_extension_storage(BrowserEnvironment const&, BrowserType);
// Whether the three steps give any folder, without logging.
bool has_extension_storage(BrowserEnvironment const&, BrowserType);

// Exists, its metadata can be read, a directory and not a symbolic link.
bool is_folder(std::filesystem::path const&);

} // namespace larkspire::rpa::browser
