// Where each browser looks for the manifests of native-messaging hosts of this user, and what its policy says
// about such hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace larkspire::platform {

class BrowserHosts {
public:
    virtual ~BrowserHosts() = default;
    // The folder of the browser named by its lower-case name ("chrome", "chromium", "edge", "firefox",
    // "opera") in which it reads `<host name>.json`; an error when that folder must not be used (one in a shared
    // place that isn't the user's own).
    virtual Result<std::filesystem::path> manifest_folder(std::string_view browser) const = 0;

    // One place that sets the policy NativeMessagingUserLevelHosts, by its label: the number, or why it can't be
    // read.
    struct PolicyItem {
        std::string label;
        std::variant<std::uint32_t, std::string> value;
    };
    // The places in their order that have something to say; none when the policy is set nowhere.
    virtual std::vector<PolicyItem> user_level_hosts_policy(std::string_view browser) const = 0;
};

} // namespace larkspire::platform
