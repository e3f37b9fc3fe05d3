// The system's proxy settings, seen from the proxy code: the proxy that the machine names for a host, and the
// automatic configuration (detection, a PAC script's address).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::platform {

struct AutomaticProxyConfiguration {
    bool auto_detect = false;                // Look for the proxy on the network.
    std::optional<std::string> pac_url = {}; // The PAC script's address; never empty or blank.
};

// Any thread; each call reads the settings as they are now and may block briefly.
class SystemProxy {
public:
    virtual ~SystemProxy() = default;
    // The proxies that the system names for connections to `host` as a proxy list: entries separated by ";",
    // either "scheme=address" each or addresses for every scheme. None: a direct connection, or no settings.
    virtual std::optional<std::string> proxy_list(std::string_view host) = 0;
    // Fails when the settings can't be read.
    virtual Result<AutomaticProxyConfiguration> automatic_configuration() = 0;
};

} // namespace larkspire::platform
