// platform::BrowserHosts the Linux way: per-user manifest folders under $XDG_CONFIG_HOME (else ~/.config), and
// Firefox's under ~/.mozilla (the home as platform/linux/user_home.h finds it); policies in the browsers' JSON policy
// folders (managed, then recommended).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/browser_hosts.h"

namespace larkspire::platform::linux {

class XdgBrowserHosts final : public BrowserHosts {
public:
    // `policy_root` is "/" but in tests.
    XdgBrowserHosts(std::optional<std::string> config_home, std::optional<std::string> home,
        std::filesystem::path policy_root = "/");
    static XdgBrowserHosts of_process();

    Result<std::filesystem::path> manifest_folder(std::string_view browser) const override;
    std::vector<PolicyItem> user_level_hosts_policy(std::string_view browser) const override;

private:
    std::filesystem::path m_config_home;
    std::filesystem::path m_home;
    bool m_home_shared = false; // m_home is the shared temporary folder, standing in for a missing home.
    std::filesystem::path m_policy_root;
};

} // namespace larkspire::platform::linux
