// The stored proxy settings: the manual proxy under the settings key "proxy", its password in the credential
// store under the account "proxy_password" (read once per process, each reader waiting a bounded time), the
// detected proxy under "detectedProxy", and the proxy page's two commands. Log lines go to the module settings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/app_handle.h"
#include "base/json.h"
#include "proxy/proxy_url.h"

namespace larkspire::settings {

inline constexpr std::string_view proxy_log_target = "larkspire_app_lib::settings";
inline constexpr std::string_view proxy_password_account = "proxy_password";

struct StoredProxy {
    bool is_manual = false;
    std::string host;
    std::optional<std::uint16_t> port;
    bool is_auth_enabled = false;
    std::string username;
    friend bool operator==(StoredProxy const&, StoredProxy const&) = default;

    // All five fields, the keys in byte order; no port is null.
    OrderedJson serialize() const;
};
constexpr auto json_record(json::Tag<StoredProxy>)
{
    return json::record<StoredProxy>("StoredProxy", json::required("isManual", &StoredProxy::is_manual),
        json::required("host", &StoredProxy::host), json::optional("port", &StoredProxy::port),
        json::required("isAuthEnabled", &StoredProxy::is_auth_enabled),
        json::required("username", &StoredProxy::username));
}

// The argument `settings` of save_proxy_settings: the proxy page's form.
struct ProxySettingsInput {
    bool is_manual = false;
    std::string host;
    std::string port;
    bool is_auth_enabled = false;
    std::string username;
    std::optional<std::string> password = {}; // null, missing or empty: keep the stored one
};
constexpr auto json_record(json::Tag<ProxySettingsInput>)
{
    return json::record<ProxySettingsInput>("ProxySettingsInput",
        json::required("isManual", &ProxySettingsInput::is_manual), json::required("host", &ProxySettingsInput::host),
        json::required("port", &ProxySettingsInput::port),
        json::required("isAuthEnabled", &ProxySettingsInput::is_auth_enabled),
        json::required("username", &ProxySettingsInput::username),
        json::optional("password", &ProxySettingsInput::password));
}

using ProxyLogin = std::pair<std::string, std::string>; // user name, password

// None without a store, a key or a well-formed value; nothing is logged.
std::optional<StoredProxy> read_stored_proxy(AppHandle const&);
// "http://{host}:{port}" of a stored manual proxy with a port.
std::optional<proxy::Url> manual_proxy_url(AppHandle const&);
// The proxy password. The first caller that finds it unknown starts the one reader; each caller waits at most
// the services' password wait (10 s) and goes on without it after that. Blocks; any thread.
std::optional<std::string> load_proxy_password(AppHandle const&);
// Makes the password known (none included) and wakes every waiter.
void publish_proxy_password(AppHandle const&, std::optional<std::string>);
// The manual proxy URL with the login when authentication is on.
std::optional<proxy::Url> proxy_url_with_credentials(AppHandle const&);
// Writes detectedProxy only when it changes.
void save_detected_proxy(AppHandle const&, std::optional<proxy::Url> const&);

struct ManualProxy {
    std::optional<proxy::Url> with_login;
    std::optional<proxy::Url> url;
    std::optional<ProxyLogin> login; // Present when both isManual and isAuthEnabled are on.
};
// Blocks (the password).
ManualProxy load_manual_proxy(AppHandle const&);

// The port field: an unsigned 16-bit decimal number other than 0, one leading "+" allowed; white space at both
// ends is the caller's to trim.
std::optional<std::uint16_t> parse_port(std::string_view);

// The command get_proxy_settings's reply. Blocks (the password).
OrderedJson get_proxy_settings(AppHandle const&);

// The command save_proxy_settings up to telling the rest of the agent; the failure is the Dutch text the page
// shows. Closing the window and the dialog are the caller's. Blocks.
std::expected<void, std::string> save_proxy_settings(AppHandle const&, ProxySettingsInput const&);

} // namespace larkspire::settings
