// The agent's two secrets in the user's credential store: the stored login and a manual proxy's password,
// each a UTF-8 text under the application identifier (the service) and an account. What the values mean is
// the callers' business.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/credentials.h"

namespace larkspire::auth::credentials {

namespace accounts {
inline constexpr std::string_view auth_token = "auth_token";
inline constexpr std::string_view proxy_password = "proxy_password";
} // namespace accounts

// All three block for as long as the store takes, with no time-out of their own: callers run them off the
// event loop and the task runtime's workers and bound the wait themselves. Nothing is logged here, and
// errors name the account, never the secret. The service is build_settings().identifier.

// Stores the bytes unchanged (callers give UTF-8 text), replacing an earlier value.
Result<> write(platform::Credentials&, std::string_view service, std::string_view account, std::string_view value);

// The stored value as text, or none when nothing is stored; an empty value is "", not none. Bytes that
// aren't UTF-8 fail with the common decoding error, which names the index where the bad sequence starts.
Result<std::optional<std::string>> read(platform::Credentials&, std::string_view service, std::string_view account);

// Succeeds when nothing was stored. (`delete` is a keyword.)
Result<> remove(platform::Credentials&, std::string_view service, std::string_view account);

} // namespace larkspire::auth::credentials
