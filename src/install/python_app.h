// The earlier generation of the product, found on this computer: its settings under its registry key, its files
// folders, its installer registration, its install folder and its running processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/installer_database.h"
#include "platform/process_table.h"
#include "platform/registry.h"

namespace larkspire::python_migration {

inline constexpr std::string_view log_target = "larkspire_app_lib::python_migration";
inline constexpr std::string_view platform_log_target = "larkspire_app_lib::python_migration::platform";

// Its settings and install path, under the current user and (the path only) the machine.
inline constexpr std::string_view registry_key = "Software\\Larkspire\\Larkspire";
inline constexpr std::string_view files_folder_name = "Larkspire-files";
inline constexpr std::string_view files_folder_setting = "files_dir_override";
inline constexpr std::string_view upgrade_code = "{DF671DB0-D1DC-4066-9211-6B088AB7D1F5}";
inline constexpr std::string_view executable_name = "Larkspire.exe";
inline constexpr std::string_view native_messaging_executable_name = "LarkspireNativeMessaging.exe";
inline constexpr std::string_view internal_folder_name = "_internal";

using Settings = std::map<std::string, std::string, std::less<>>;

struct InstallerInfo {
    std::string product_code;
    std::string version; // Empty when the product has none.
    bool for_all_users = false;
    friend bool operator==(InstallerInfo const&, InstallerInfo const&) = default;
};

struct PythonApp {
    std::vector<std::filesystem::path> files_folders = {}; // 0 to 2 existing folders.
    std::optional<std::filesystem::path> install_folder = {};
    std::optional<InstallerInfo> installer = {};
    std::optional<Settings> settings = {}; // None when the key can't be read or holds no known setting.
    friend bool operator==(PythonApp const&, PythonApp const&) = default;
};

// One of the earlier generation's settings keys (letter case counts).
bool is_python_setting(std::string_view name);
// "1"/"true" and "0"/"false", ASCII letters in any case, nothing trimmed; none for anything else or no setting.
std::optional<bool> parse_bool_setting(Settings const&, std::string_view name);
// An optional '+' and decimal digits up to 65535.
std::optional<std::uint16_t> parse_port_setting(std::string_view text);
// Equal as text once trailing '\' and '/' are removed from both; letter case counts.
bool same_path(std::filesystem::path const&, std::filesystem::path const&);

// The known settings of the key under the current user: texts as they are, 32-bit numbers as decimal text.
std::optional<Settings> read_python_settings(platform::Registry&);

// What the detection reads.
struct Sources {
    platform::Registry& registry;
    platform::InstallerDatabase& installer;
    std::function<std::vector<platform::RunningProcess>()> processes = platform::running_processes;
    std::optional<std::filesystem::path> roaming_folder = {}; // Where the earlier generation kept its files folder.
    std::optional<std::filesystem::path> own_executable = {};
    std::uint32_t own_process_id = 0;
};

// Windows facilities in the earlier generation's terms, over the platform's stand-ins.
namespace sys {
std::optional<std::string> msi_product_info(
    platform::InstallerDatabase&, std::string_view product_code, std::string_view property);
// The non-empty values "Path" of the key under the current user, the machine's 64-bit and its 32-bit view.
std::vector<std::filesystem::path> registry_install_paths(platform::Registry&);
// The processes other than `own_process_id` whose executable is named like the earlier generation's, letter case
// aside; with a folder, only those whose executable lies directly in it.
std::vector<platform::RunningProcess> find_python_processes(std::vector<platform::RunningProcess> const& all,
    std::uint32_t own_process_id, std::optional<std::filesystem::path> const& folder);
// Not the excluded folder; holds the executable as a plain file and either an `_internal` folder or is the expected
// folder.
bool is_python_app_folder(std::optional<std::filesystem::path> const& excluded,
    std::optional<std::filesystem::path> const& expected, std::filesystem::path const& folder);
// Stops each of the earlier generation's processes in the folder, waiting for each at most 5 s, and logs it.
void stop_python_processes(Sources const&, std::filesystem::path const& install_folder);
} // namespace sys

// What is left of the earlier generation; none when nothing was found.
std::optional<PythonApp> find_python_app(Sources const&);
// The text of "Found the Python app: settings {}, files folders {}, {}".
std::string found_line(PythonApp const&);

} // namespace larkspire::python_migration
