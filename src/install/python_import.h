// The import of the earlier generation's settings into the agent's own stores: its computer identity, its proxy
// and proxy password, its start at login and its login, each read from its registry settings or its keyring.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "install/python_app.h"
#include "platform/credentials.h"

namespace larkspire::settings {
class SettingsStore;
}

namespace larkspire::python_migration {

// The earlier generation's keyring: a secret of an account lies under the service "Larkspire", or under the
// compound service "{account}@Larkspire", always with the account as its user name.
inline constexpr std::string_view keyring_service = "Larkspire";
std::string compound_keyring_service(std::string_view account);
inline constexpr std::chrono::seconds credential_time_limit { 30 };

// The agent's login made of the earlier generation's; `expires` in Unix seconds.
struct ImportedLogin {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires = 0;
    friend bool operator==(ImportedLogin const&, ImportedLogin const&) = default;
};

// A secret's bytes as text: UTF-16LE when there is an even number of them and they decode, else UTF-8 with
// invalid sequences replaced.
std::string decode_secret(std::string_view bytes);
// Unix seconds of an RFC 3339 date-time with an offset ("Z" or ±hh:mm); none for any other text.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// The earlier login's JSON {"access_token", "refresh_token", "expires"}; none unless both tokens are non-empty
// texts and "expires" is an RFC 3339 date-time.
std::optional<ImportedLogin> parse_python_login(std::string_view secret);

namespace sys {
// The secret of the account, as the keyring naming says.
Result<std::optional<std::string>> read_keyring_password(platform::Credentials&, std::string_view account);
} // namespace sys

// read_keyring_password on a thread "python credential", waited for at most `time_limit`; a thread that takes
// longer is left to end by itself ("Reading {} took longer than {} seconds").
Result<std::optional<std::string>> read_python_credential(std::shared_ptr<platform::Credentials> keyring,
    std::string_view account, std::chrono::milliseconds time_limit = credential_time_limit);

// Where the import writes, in the agent's modules above this one (src/app/ fills them).
struct ImportTargets {
    settings::SettingsStore& store;
    std::shared_ptr<platform::Credentials> keyring; // The earlier generation's.
    std::chrono::milliseconds credential_time_limit = python_migration::credential_time_limit;
    // Whether the agent has a login of its own stored.
    std::function<Result<bool>()> has_own_login = [] { return Result<bool>(false); };
    std::function<Result<>(ImportedLogin const&)> store_login = [](ImportedLogin const&) { return Result<>(); };
    // Stores the agent's proxy password and makes it known to the proxy code.
    std::function<Result<>(std::string const&)> store_proxy_password = [](std::string const&) { return Result<>(); };
    // Drops the shared HTTP clients, so that the next request takes the imported proxy.
    std::function<void()> clear_clients = [] {};
};

// Imports what the settings hold; gives whether the switch-off may remove the earlier generation's settings and
// credentials. Blocks, up to the time limit for each keyring read.
bool import_python_settings(ImportTargets const&, std::optional<Settings> const&);

} // namespace larkspire::python_migration
