#include "browser/profiles.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "browser/tabs.h"
#include "logs/log.h"

namespace larkspire::rpa::browser {

namespace fs = std::filesystem;

ProfileRoots ProfileRoots::from_environment()
{
    if (char const* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config != '\0')
        return { fs::path(config) };
    if (char const* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return { fs::path(home) / ".config" };
    return {};
}

bool is_folder(fs::path const& path)
{
    std::error_code error;
    auto const status = fs::symlink_status(path, error);
    return !error && fs::is_directory(status);
}

std::optional<fs::path> data_directory(ProfileRoots const& roots, BrowserType type)
{
    if (!roots.config_home)
        return std::nullopt;
    switch (type) {
    case BrowserType::Chrome:
        return *roots.config_home / "google-chrome";
    case BrowserType::Chromium:
        return *roots.config_home / "chromium";
    case BrowserType::Edge:
        return *roots.config_home / "microsoft-edge";
    case BrowserType::Opera:
        return *roots.config_home / "opera";
    case BrowserType::Firefox:
        break;
    }
    return std::nullopt;
}

std::vector<fs::path> profile_folders(fs::path const& data_folder)
{
    std::vector<fs::path> folders { data_folder };
    std::error_code error;
    fs::directory_iterator entries(data_folder, error);
    if (error)
        return folders;
    std::vector<fs::path> subfolders;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        if (is_folder(it->path()))
            subfolders.push_back(it->path());
    }
    std::ranges::sort(subfolders);
    folders.insert(folders.end(), subfolders.begin(), subfolders.end());
    return folders;
}

std::vector<fs::path> extension_storage_folders(std::vector<fs::path> const& profiles, std::string const& extension_id)
{
    std::vector<fs::path> found;
    for (auto const& profile : profiles) {
        auto storage = profile / "Local Extension Settings" / extension_id;
        if (is_folder(storage))
            found.push_back(std::move(storage));
    }
    return found;
}

namespace {

std::string path_list(std::vector<fs::path> const& paths)
{
    std::vector<std::string> texts;
    for (auto const& path : paths)
        texts.push_back(path.string());
    return quoted_list(texts);
}

} // namespace

bool has_extension_storage(BrowserEnvironment const& environment, BrowserType type)
{
    auto const data = data_directory(environment.profiles, type);
    return data && is_folder(*data)
        && !extension_storage_folders(profile_folders(*data), environment.extension_id).empty();
}

std::vector<fs::path> find_extension_storage(BrowserEnvironment const& environment, BrowserType type)
{
    auto const name = native_messaging::upper_name(type);
    auto const data = data_directory(environment.profiles, type);
    if (!data || !is_folder(*data)) {
        LOG_DEBUG(browser_target, "Browser {} has no data directory", name);
        return {};
    }
    auto const profiles = profile_folders(*data);
    auto storage = extension_storage_folders(profiles, environment.extension_id);
    if (!storage.empty()) {
        LOG_DEBUG(browser_target, "Browser {} has extension storage in {}", name, path_list(storage));
        return storage;
    }
    LOG_DEBUG(browser_target, "Browser {} has no storage for extension {} in {}", name, environment.extension_id,
        data->string());
    for (auto const& profile : profiles) {
        auto const settings = profile / "Local Extension Settings";
        if (!is_folder(settings))
            continue;
        std::error_code error;
        fs::directory_iterator entries(settings, error);
        if (error) {
            LOG_WARNING(browser_target, "Could not list the extensions in {}: {}", settings.string(), error.message());
            continue;
        }
        std::vector<std::string> ids;
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            if (is_folder(it->path()))
                ids.push_back(to_utf8_lossy(it->path().filename().string()));
        }
        std::ranges::sort(ids);
        LOG_DEBUG(browser_target, "Extensions with storage in {}: {}", settings.string(), quoted_list(ids));
    }
    return {};
}

} // namespace larkspire::rpa::browser
