// The proxy choice: through which proxy every HTTP client sends its requests (the manual proxy with its login,
// else the detected one, else the machine-wide one, else none), the log line of the proxy in use, and the proxy
// lists that the system names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_handle.h"
#include "base/result.h"
#include "proxy/proxy_url.h"

namespace larkspire::proxy {

inline constexpr std::string_view log_target = "larkspire_app_lib::proxy";

// The proxy URL (which may carry a login) of the HTTP clients, or none: then the system's proxy settings apply
// as the HTTP library reads them. May wait up to the proxy password's wait. Any thread but the event loop's.
Result<std::optional<std::string>> client_proxy(AppHandle const&);

// The machine-wide proxy for the backend: the first https entry of the system's proxy list. Logs a change of the
// list ("Machine-wide proxy: {}" or "The machine-wide proxy has no address for HTTPS").
std::optional<Url> machine_proxy(AppHandle const&);

// The list when it names a proxy: not blank.
std::optional<std::string> named_proxy(std::optional<std::string> list);

// The list's addresses for the scheme, in list order: entries split at ";" and white space, in the per-scheme
// form ("scheme=address", the scheme without regard to case) when the list has a "=" anywhere.
std::vector<Url> proxy_for_scheme(std::string_view list, std::string_view scheme);

// The address as a URL, "http://" put before it unless it has "://".
std::optional<Url> normalize_address(std::string_view address);

// Logs "Proxy in use: {}" when the description of the choice changed. Blocks as client_proxy may.
void apply(AppHandle const&);

// Start-up: the detected proxy from the settings key detectedProxy, then apply.
void restore_detected_proxy(AppHandle const&);

// The backend's host, from the wired services ("" without them).
std::string backend_host(AppHandle const&);

} // namespace larkspire::proxy
