// PAC scripts: FindProxyForURL evaluated by QuickJS in a runtime of its own (memory, stack and time bounded), with
// the standard helper functions (dnsResolve, myIpAddress, isInNet, shExpMatch, dnsDomainIs, ...).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire::proxy {

struct PacLimits {
    std::size_t memory_bytes = 16 * 1024 * 1024;
    std::size_t stack_bytes = 512 * 1024;
    std::chrono::milliseconds time = std::chrono::seconds(5);
};

// What the script's dnsResolve and myIpAddress ask: the IPv4 address of a host name as text, or none. None given:
// the system's resolver.
using PacResolver = std::function<std::optional<std::string>(std::string const& host)>;

// The script's answer for the URL and its host, such as "PROXY a:3128; DIRECT". Fails when the script doesn't
// compile, has no FindProxyForURL, throws, runs past the limits or answers with something other than a string.
// Blocks (dnsResolve asks the resolver); any thread.
Result<std::string> find_proxy_for_url(std::string_view script, std::string_view url, std::string_view host,
    PacLimits limits = {}, PacResolver const& resolve = {});

} // namespace larkspire::proxy
