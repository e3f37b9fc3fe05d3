#include "native_messaging/registration.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/try.h"
#include "logs/log.h"

namespace larkspire::native_messaging::registration {

namespace {

constexpr char target[] = "larkspire_app_lib::native_messaging::registration";

std::string manifest_name(BuildSettings const& settings)
{
    return settings.native_messaging_host + ".json";
}

Result<> register_one(BrowserType browser, std::filesystem::path const& executable, platform::Folders const& folders,
    platform::BrowserHosts const& hosts, BuildSettings const& settings)
{
    auto const text = manifest_text(browser, executable, settings);
    auto const own = TRY(folders.create_app_data_folder()) / "native_messaging";
    auto const browser_folder = TRY(hosts.manifest_folder(lower_name(browser)));
    for (auto const& [folder, name] :
        { std::pair { own, fmt::format("{}.{}.json", settings.native_messaging_host, lower_name(browser)) },
            std::pair { browser_folder, manifest_name(settings) } }) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error)
            return failure(fmt::format("create {}", folder.string()), error.message());
        TRY(write_file_atomically(folder / name, text));
    }
    return {};
}

} // namespace

std::string manifest_text(BrowserType browser, std::filesystem::path const& executable, BuildSettings const& settings)
{
    Json manifest {
        { "description", "Larkspire Native Messaging Host" },
        { "name", settings.native_messaging_host },
        { "path", executable.string() },
        { "type", "stdio" },
    };
    if (browser == BrowserType::Firefox)
        manifest["allowed_extensions"] = { settings.firefox_addon_id };
    else
        manifest["allowed_origins"] = { fmt::format("chrome-extension://{}/", settings.edge_extension_id) };
    return manifest.dump(2);
}

void register_host(Result<std::filesystem::path> const& executable, platform::Folders const& folders,
    platform::BrowserHosts const& hosts)
{
    if (!executable) {
        LOG_ERROR(target, "Failed to find the executable path: {}", executable.error().message);
        return;
    }
    register_executable(*executable, build_settings(), folders, hosts);
}

void register_executable(std::filesystem::path const& executable, BuildSettings const& settings,
    platform::Folders const& folders, platform::BrowserHosts const& hosts)
{
    std::size_t registered = 0;
    for (auto browser : all_browser_types) {
        if (auto done = register_one(browser, executable, folders, hosts, settings); !done)
            LOG_ERROR(target, "Failed to register native messaging host for {}: {}", display_text(browser),
                done.error().message);
        else
            ++registered;
    }
    // Saying "registered" after a failure would hide it: the line tells for how many browsers it worked.
    if (registered == all_browser_types.size())
        LOG_INFO(target, "Native messaging host registered for {} ({} of {} browsers)", executable.string(), registered,
            all_browser_types.size());
    else
        LOG_WARNING(target, "Native messaging host registered for {} ({} of {} browsers)", executable.string(),
            registered, all_browser_types.size());
}

std::string diagnose(BrowserType browser, platform::BrowserHosts const& hosts)
{
    auto const folder = hosts.manifest_folder(lower_name(browser));
    auto const manifest = folder ? *folder / manifest_name(build_settings()) : std::filesystem::path();
    std::string host_part;
    // On Linux the browser's own folder holds the manifest: the manifest stands where the registry key would.
    auto const text = folder ? read_regular_file(manifest, 1 << 20)
                             : Result<std::optional<std::string>>(std::unexpected(folder.error()));
    if (!text || !*text) {
        host_part = fmt::format("registry key can't be read: {}",
            text ? fmt::format("{} does not exist", manifest.string()) : text.error().message);
    } else {
        auto const parsed = json::parse(**text);
        std::error_code error;
        bool const exists = parsed && parsed->is_object() && (*parsed)["path"].is_string()
            && std::filesystem::is_regular_file((*parsed)["path"].get<std::string>(), error);
        host_part = fmt::format("manifest {} {}", manifest.string(), exists ? "exists" : "does not exist");
    }
    std::string policy_part;
    for (auto const& item : hosts.user_level_hosts_policy(lower_name(browser))) {
        if (!policy_part.empty())
            policy_part += ' ';
        if (auto const* number = std::get_if<std::uint32_t>(&item.value))
            policy_part += fmt::format("{}={}", item.label, *number);
        else
            policy_part += fmt::format("{} can't be read: {}", item.label, std::get<std::string>(item.value));
    }
    if (policy_part.empty())
        policy_part = "not set";
    return fmt::format(", native messaging host: {}, policy NativeMessagingUserLevelHosts: {}", host_part, policy_part);
}

} // namespace larkspire::native_messaging::registration
