// platform::SystemProxy after the environment (https_proxy, http_proxy and no_proxy, in lower or upper case) and
// GNOME's proxy settings (org.gnome.system.proxy through GSettings): the environment's proxies come first; the
// desktop's manual proxies next; its automatic mode gives the PAC address (autoconfig-url) or, without one,
// detection. A system without the schema has no desktop settings.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.h"

namespace larkspire::platform::linux {

class GnomeSystemProxy final : public SystemProxy {
public:
    using Environment = std::function<std::optional<std::string>(std::string_view name)>;
    explicit GnomeSystemProxy(Environment);
    static Environment process_environment();

    std::optional<std::string> proxy_list(std::string_view host) override;
    Result<AutomaticProxyConfiguration> automatic_configuration() override;

private:
    Environment m_environment;
};

// Whether a no_proxy or ignore-hosts list (entries separated by commas or white space) exempts the host: "*", the
// host itself, a domain suffix ("example.com", ".example.com" or "*.example.com") or an IPv4 range ("10.0.0.0/8").
bool bypasses(std::string_view list, std::string_view host);

} // namespace larkspire::platform::linux
