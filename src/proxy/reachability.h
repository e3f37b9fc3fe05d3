// The tests that the proxy lookup rests on: whether the backend answers through one proxy (telling a proxy that
// asks for a login from one that fails), whether it answers without the detected proxy, and which proxy the
// system's automatic configuration names for the backend. Every one is bounded and gives a value, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_handle.h"
#include "proxy/proxy_settings.h"
#include "proxy/proxy_url.h"

namespace larkspire::proxy {

struct Answers {
    friend bool operator==(Answers, Answers) = default;
};
struct AsksForLogin {
    friend bool operator==(AsksForLogin, AsksForLogin) = default;
};
struct Fails {
    std::string error;
    friend bool operator==(Fails const&, Fails const&) = default;
};
using ProxyTestOutcome = std::variant<Answers, AsksForLogin, Fails>;

// "answers", "asks for a login", "fails ({})".
std::string outcome_text(ProxyTestOutcome const&);

// The system's automatic configuration for the backend.
struct NoAutoConfiguration {
    friend bool operator==(NoAutoConfiguration, NoAutoConfiguration) = default;
};
struct ProxyText {
    std::optional<std::string> list; // None: a direct connection.
    friend bool operator==(ProxyText const&, ProxyText const&) = default;
};
struct AutoProxyError {
    std::uint32_t code = 0;
    friend bool operator==(AutoProxyError, AutoProxyError) = default;
};
// The codes of the error, as the original platform numbers them.
namespace auto_proxy_errors {
inline constexpr std::uint32_t script_failed = 12166;     // The PAC script has no FindProxyForURL or throws.
inline constexpr std::uint32_t script_not_loaded = 12167; // The PAC script can't be downloaded.
inline constexpr std::uint32_t detection_failed = 12180;  // No automatic configuration found.
} // namespace auto_proxy_errors

struct AutoProxyAnswer {
    bool auto_detect = false;
    std::optional<std::string> pac_url;
    std::variant<NoAutoConfiguration, ProxyText, AutoProxyError> answer;
};

// Blocking forms, for the lookup's pool work and tests. The login is the manual proxy's; a login in the URL is
// sent to the proxy as well.
ProxyTestOutcome test_through_proxy(AppHandle const&, Url const& proxy, std::optional<settings::ProxyLogin> const&);
bool test_without_detected_proxy(AppHandle const&);
// The system's automatic configuration: a PAC script at the configured address, evaluated for the backend's
// origin. Detection on the network (WPAD) is not done: detection alone gives the error detection_failed.
AutoProxyAnswer winhttp_auto_proxy(AppHandle const&);

// The PAC script's answer ("PROXY a:1; DIRECT") as a proxy list ("a:1"); none when it names only DIRECT.
std::optional<std::string> proxy_list_of_pac_answer(std::string_view answer);

} // namespace larkspire::proxy
