#include "install/python_switch_off.h"

#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/utf8.h"
#include "install/python_import.h"
#include "logs/log.h"

namespace larkspire::python_migration::sys {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t max_update_log_bytes = 16 * 1024 * 1024;
constexpr std::size_t update_log_lines = 30;

// The lock's last change lies at most 600 s in the past: not in the future, and not older.
bool lock_is_fresh(fs::path const& lock, Clock const& clock)
{
    std::error_code error;
    auto const changed = fs::last_write_time(lock, error);
    if (error)
        return false;
    auto const changed_at = std::chrono::file_clock::to_sys(changed);
    auto const now = clock.system_now();
    return now >= changed_at && now - changed_at < fresh_lock_age;
}

std::optional<std::string> last_lines(fs::path const& file)
{
    auto text = read_regular_file(file, max_update_log_bytes);
    if (!text || !*text || !is_valid_utf8(**text))
        return std::nullopt;
    std::vector<std::string_view> lines;
    std::string_view rest = **text;
    while (!rest.empty()) {
        auto const end = rest.find('\n');
        auto line = rest.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    std::string out;
    for (std::size_t i = lines.size() > update_log_lines ? lines.size() - update_log_lines : 0; i < lines.size(); ++i) {
        if (!out.empty())
            out += '\n';
        out += lines[i];
    }
    return out;
}

void remove_internal_folder(fs::path const& install_folder)
{
    auto const internal = install_folder / internal_folder_name;
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(internal, error)))
        return;
    fs::remove_all(internal, error);
    if (error)
        LOG_WARNING(platform_log_target, "Failed to remove the Python app's {}, it stays usable: {}", internal.string(),
            error.message());
    else
        LOG_INFO(platform_log_target, "Removed the Python app's {}", internal.string());
}

void take_over_shortcuts(SwitchOffParts const& parts, fs::path const& install_folder)
{
    if (!parts.agent)
        return;
    auto const report = parts.shortcuts.take_over(install_folder / executable_name, menu_folder_name, *parts.agent);
    for (auto const& line : report.lines) {
        if (line.find_first_not_of(" \t\r\n") != std::string::npos)
            LOG_INFO(platform_log_target, "Python app's shortcut: {}", line);
    }
    if (report.error)
        LOG_WARNING(platform_log_target, "Failed to handle the Python app's shortcuts: {}", *report.error);
}

// False when the stop came first.
bool remove_files_folder(SwitchOffParts const& parts, fs::path const& folder, std::stop_token const& stop)
{
    if (folder.filename() != files_folder_name) {
        LOG_WARNING(log_target, "Not a files folder of the Python app: {}", folder.string());
        return true;
    }
    while (lock_is_fresh(folder / "update.lock", parts.clock)) {
        parts.sleep(lock_poll_interval, stop);
        if (stop.stop_requested())
            return false;
    }
    if (auto const end = last_lines(folder / "update.log"))
        LOG_INFO(log_target, "The end of the Python app's update.log:\n{}", *end);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(folder, error)))
        return true;
    fs::remove_all(folder, error);
    if (error && error != std::errc::no_such_file_or_directory)
        LOG_WARNING(
            log_target, "Failed to remove the Python app's files folder {}: {}", folder.string(), error.message());
    else
        LOG_INFO(log_target, "Removed the Python app's files folder {}", folder.string());
    return true;
}

// Whether both accounts' entries are gone.
bool remove_keyring_entries(platform::Credentials& keyring)
{
    bool all_removed = true;
    for (auto const account : { std::string_view("auth_token"), std::string_view("proxy_password") }) {
        for (auto const& service : { std::string(keyring_service), compound_keyring_service(account) }) {
            if (auto const removed = keyring.remove(service, account); !removed) {
                auto error = fmt::format("Deleting {} failed with error {}", service, removed.error().code);
                if (!removed.error().detail.empty())
                    error += fmt::format(": {}", removed.error().detail);
                LOG_WARNING(log_target, "Failed to remove the Python app's {}: {}", account, error);
                all_removed = false;
                break;
            }
        }
    }
    return all_removed;
}

Result<> remove_registry_settings(platform::Registry& registry)
{
    auto const values = registry.read_key(platform::RegistryRoot::CurrentUser, registry_key);
    if (!values)
        return std::unexpected(values.error());
    if (!*values)
        return {};
    std::vector<std::string> names;
    for (auto const& value : **values) {
        if (is_python_setting(value.name))
            names.push_back(value.name);
    }
    return registry.delete_values(platform::RegistryRoot::CurrentUser, registry_key, names);
}

} // namespace

void switch_off_python_app(
    SwitchOffParts const& parts, PythonApp const& app, bool may_remove_settings, std::stop_token const& stop)
{
    if (app.install_folder) {
        remove_internal_folder(*app.install_folder);
        take_over_shortcuts(parts, *app.install_folder);
    }
    for (auto const& folder : app.files_folders) {
        if (!remove_files_folder(parts, folder, stop))
            return;
    }
    if (!may_remove_settings || !app.settings)
        return;
    bool const login_removed = remove_keyring_entries(*parts.keyring);
    if (auto const removed = remove_registry_settings(parts.registry); !removed)
        LOG_WARNING(log_target, "Failed to remove the Python app's settings: {}", removed.error().message);
    else if (login_removed)
        LOG_INFO(log_target, "Removed the Python app's settings and login");
    else
        // The keyring's failure was logged above: this line claims only the settings.
        LOG_INFO(log_target, "Removed the Python app's settings");
}

} // namespace larkspire::python_migration::sys
