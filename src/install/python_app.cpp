#include "install/python_app.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "logs/log.h"

namespace larkspire::python_migration {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 20> known_settings {
    "computer_id",
    "computer_name",
    "user_id",
    "user_name",
    "organization_id",
    "organization_name",
    "proxy_host",
    "proxy_port",
    "proxy_username",
    "proxy_auth_enabled",
    "proxy_manual_enabled",
    "boot_start_enabled",
    "files_dir_override",
    "LOG_FILE_PATH",
    "window_geometry",
    "ws_last_fallback",
    "update_extract_path",
    "update_download_path",
    "update_download_signature",
    "old_files_dir_to_delete",
};

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_without_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (ascii_lower(left[i]) != ascii_lower(right[i]))
            return false;
    }
    return true;
}

std::string_view without_trailing_separators(std::string_view text)
{
    while (!text.empty() && (text.back() == '/' || text.back() == '\\'))
        text.remove_suffix(1);
    return text;
}

// An existing folder that is not a link.
bool is_plain_folder(fs::path const& path)
{
    std::error_code error;
    return fs::is_directory(fs::symlink_status(path, error));
}

std::string debug_path(fs::path const& path)
{
    return debug_quoted(path.string());
}

} // namespace

bool is_python_setting(std::string_view name)
{
    for (auto const known : known_settings) {
        if (name == known)
            return true;
    }
    return name.size() >= 7 && name.starts_with("window_");
}

std::optional<bool> parse_bool_setting(Settings const& settings, std::string_view name)
{
    auto const found = settings.find(name);
    if (found == settings.end())
        return std::nullopt;
    std::string lower;
    for (char const c : found->second)
        lower.push_back(ascii_lower(c));
    if (lower == "1" || lower == "true")
        return true;
    if (lower == "0" || lower == "false")
        return false;
    return std::nullopt;
}

std::optional<std::uint16_t> parse_port_setting(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint32_t port = 0;
    for (char const c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535)
            return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

bool same_path(fs::path const& left, fs::path const& right)
{
    return without_trailing_separators(left.native()) == without_trailing_separators(right.native());
}

std::optional<Settings> read_python_settings(platform::Registry& registry)
{
    auto values = registry.read_key(platform::RegistryRoot::CurrentUser, registry_key);
    if (!values || !*values)
        return std::nullopt;
    Settings settings;
    for (auto const& value : **values) {
        if (!is_python_setting(value.name))
            continue;
        if (auto const* text = std::get_if<std::string>(&value.data))
            settings.insert_or_assign(value.name, *text);
        else if (auto const* number = std::get_if<std::uint32_t>(&value.data))
            settings.insert_or_assign(value.name, std::to_string(*number));
    }
    if (settings.empty())
        return std::nullopt;
    return settings;
}

namespace sys {

std::optional<std::string> msi_product_info(
    platform::InstallerDatabase& installer, std::string_view product_code, std::string_view property)
{
    return installer.product_property(product_code, property);
}

std::vector<fs::path> registry_install_paths(platform::Registry& registry)
{
    std::vector<fs::path> paths;
    for (auto const root : { platform::RegistryRoot::CurrentUser, platform::RegistryRoot::LocalMachine64,
             platform::RegistryRoot::LocalMachine32 }) {
        auto const values = registry.read_key(root, registry_key);
        if (!values || !*values)
            continue;
        for (auto const& value : **values) {
            auto const* text = std::get_if<std::string>(&value.data);
            if (value.name == "Path" && text != nullptr && !text->empty())
                paths.emplace_back(*text);
        }
    }
    return paths;
}

std::vector<platform::RunningProcess> find_python_processes(std::vector<platform::RunningProcess> const& all,
    std::uint32_t own_process_id, std::optional<fs::path> const& folder)
{
    std::vector<platform::RunningProcess> found;
    for (auto const& process : all) {
        auto const name = process.image.filename().string();
        if (process.id == own_process_id
            || !(equal_without_case(name, executable_name)
                || equal_without_case(name, native_messaging_executable_name)))
            continue;
        if (folder && !same_path(process.image.parent_path(), *folder))
            continue;
        found.push_back(process);
    }
    return found;
}

bool is_python_app_folder(
    std::optional<fs::path> const& excluded, std::optional<fs::path> const& expected, fs::path const& folder)
{
    if (excluded && same_path(*excluded, folder))
        return false;
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(folder / executable_name, error)))
        return false;
    if (is_plain_folder(folder / internal_folder_name))
        return true;
    return expected && same_path(*expected, folder);
}

void stop_python_processes(Sources const& sources, fs::path const& install_folder)
{
    for (auto const& process : find_python_processes(sources.processes(), sources.own_process_id, install_folder)) {
        switch (platform::stop_process(process.id, process.image, std::chrono::milliseconds(5000))) {
        case platform::StopOutcome::Stopped:
            LOG_INFO(
                platform_log_target, "Stopped the Python app's process {} ({})", process.id, process.image.string());
            break;
        case platform::StopOutcome::CantOpen:
            LOG_WARNING(
                platform_log_target, "Can't stop the Python app's process {} ({})", process.id, process.image.string());
            break;
        case platform::StopOutcome::NotStopped:
            LOG_WARNING(platform_log_target, "Failed to stop the Python app's process {} ({})", process.id,
                process.image.string());
            break;
        }
    }
}

} // namespace sys

std::optional<PythonApp> find_python_app(Sources const& sources)
{
    PythonApp app;
    app.settings = read_python_settings(sources.registry);

    std::optional<fs::path> default_folder;
    if (sources.roaming_folder)
        default_folder = *sources.roaming_folder / files_folder_name;
    std::optional<fs::path> moved_folder;
    if (app.settings) {
        if (auto const found = app.settings->find(files_folder_setting); found != app.settings->end()) {
            // "a\Larkspire-files\" names that folder too.
            fs::path const moved(std::string(without_trailing_separators(found->second)));
            if (moved.filename() == files_folder_name)
                moved_folder = moved;
        }
    }
    if (default_folder && is_plain_folder(*default_folder))
        app.files_folders.push_back(*default_folder);
    if (moved_folder && is_plain_folder(*moved_folder) && moved_folder != default_folder)
        app.files_folders.push_back(*moved_folder);

    std::optional<fs::path> install_location;
    if (auto product = sources.installer.related_product(upgrade_code)) {
        InstallerInfo info { .product_code = std::move(*product), .version = {}, .for_all_users = false };
        info.version = sys::msi_product_info(sources.installer, info.product_code, "VersionString").value_or("");
        info.for_all_users = sys::msi_product_info(sources.installer, info.product_code, "AssignmentType") == "1";
        auto location = sys::msi_product_info(sources.installer, info.product_code, "InstallLocation");
        if (location && !location->empty())
            install_location = fs::path(*location);
        app.installer = std::move(info);
    }

    std::optional<fs::path> excluded;
    if (sources.own_executable)
        excluded = sources.own_executable->parent_path();
    std::vector<fs::path> candidates;
    if (install_location)
        candidates.push_back(*install_location);
    for (auto& path : sys::registry_install_paths(sources.registry))
        candidates.push_back(std::move(path));
    for (auto const& process : sys::find_python_processes(sources.processes(), sources.own_process_id, std::nullopt)) {
        if (process.image.has_parent_path())
            candidates.push_back(process.image.parent_path());
    }
    for (auto const& candidate : candidates) {
        if (sys::is_python_app_folder(excluded, install_location, candidate)) {
            app.install_folder = candidate;
            break;
        }
    }

    if (!app.settings && app.files_folders.empty() && !app.install_folder && !app.installer)
        return std::nullopt;
    return app;
}

std::string found_line(PythonApp const& app)
{
    std::string folders = "[";
    for (std::size_t i = 0; i < app.files_folders.size(); ++i) {
        if (i != 0)
            folders += ", ";
        folders += debug_path(app.files_folders[i]);
    }
    folders += "]";
    auto const install_folder
        = app.install_folder ? fmt::format("Some({})", debug_path(*app.install_folder)) : std::string("None");
    auto const installer = app.installer ? fmt::format("MSI {} {} for {}", app.installer->product_code,
                               app.installer->version, app.installer->for_all_users ? "all users" : "this user")
                                         : std::string("no MSI");
    return fmt::format("Found the Python app: settings {}, files folders {}, install folder {}, {}",
        app.settings ? "present" : "none", folders, install_folder, installer);
}

} // namespace larkspire::python_migration
