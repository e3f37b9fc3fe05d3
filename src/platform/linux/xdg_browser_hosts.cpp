#include "platform/linux/xdg_browser_hosts.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/linux/user_home.h"

namespace larkspire::platform::linux {

namespace {

bool usable(std::optional<std::string> const& value)
{
    return value && !value->empty() && value->front() == '/';
}

std::optional<std::string> variable(char const* name)
{
    char const* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// The browser's folder under ~/.config, and its policy folder under /etc.
struct Layout {
    std::string_view browser, config_folder, policy_folder;
};
// Opera's folders follow the Chromium scheme; not verified against a real Opera.
constexpr Layout layouts[] = {
    { "chrome", "google-chrome", "etc/opt/chrome/policies" },
    { "chromium", "chromium", "etc/chromium/policies" },
    { "edge", "microsoft-edge", "etc/opt/edge/policies" },
    { "opera", "opera", "etc/opera/policies" },
};

Layout const* layout_of(std::string_view browser)
{
    auto const found = std::ranges::find(layouts, browser, &Layout::browser);
    return found == std::end(layouts) ? nullptr : found;
}

// The value of the policy in one folder of JSON files (the last file in name order that sets it wins, as the
// browsers read them), or nothing when no file sets it.
std::optional<BrowserHosts::PolicyItem> folder_policy(std::filesystem::path const& folder, std::string label)
{
    std::error_code error;
    std::vector<std::filesystem::path> files;
    for (auto const& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().extension() == ".json")
            files.push_back(entry.path());
    }
    std::ranges::sort(files);
    std::optional<BrowserHosts::PolicyItem> item;
    for (auto const& file : files) {
        std::ifstream stream(file);
        std::ostringstream text;
        text << stream.rdbuf();
        auto const policies = nlohmann::json::parse(text.str(), nullptr, false);
        if (!policies.is_object() || !policies.contains("NativeMessagingUserLevelHosts"))
            continue;
        auto const& value = policies["NativeMessagingUserLevelHosts"];
        if (value.is_boolean())
            item = BrowserHosts::PolicyItem { label, std::uint32_t(value.get<bool>() ? 1 : 0) };
        else
            item = BrowserHosts::PolicyItem { label,
                std::string(file.string() + " holds " + value.dump() + ", not a boolean") };
    }
    return item;
}

} // namespace

XdgBrowserHosts::XdgBrowserHosts(
    std::optional<std::string> config_home, std::optional<std::string> home, std::filesystem::path policy_root)
    : m_policy_root(std::move(policy_root))
{
    auto const found = home_folder(home);
    m_home = found.value_or(shared_temp_folder());
    m_home_shared = !found;
    m_config_home = usable(config_home) ? std::filesystem::path(*config_home) : m_home / ".config";
}

XdgBrowserHosts XdgBrowserHosts::of_process()
{
    return XdgBrowserHosts(variable("XDG_CONFIG_HOME"), variable("HOME"));
}

Result<std::filesystem::path> XdgBrowserHosts::manifest_folder(std::string_view browser) const
{
    auto const* layout = layout_of(browser);
    auto const folder = layout != nullptr ? m_config_home / layout->config_folder / "NativeMessagingHosts"
                                          : m_home / ".mozilla" / "native-messaging-hosts";
    // Without a home, the folders stand in the shared temporary folder: each must be the user's own.
    auto const relative = folder.lexically_relative(m_home);
    if (m_home_shared && !relative.empty() && *relative.begin() != "..")
        return private_folder_in_shared(m_home, relative, current_user());
    return folder;
}

std::vector<BrowserHosts::PolicyItem> XdgBrowserHosts::user_level_hosts_policy(std::string_view browser) const
{
    std::vector<PolicyItem> items;
    auto const* layout = layout_of(browser);
    if (layout == nullptr)
        return items; // Firefox has no such policy.
    for (auto const* kind : { "managed", "recommended" }) {
        if (auto item = folder_policy(m_policy_root / layout->policy_folder / kind, kind))
            items.push_back(std::move(*item));
    }
    return items;
}

} // namespace larkspire::platform::linux
