// The user's secret store, seen from the core: secrets addressed by a service and an account, stored and
// returned as bytes. Meaning, text encoding and the messages that callers show are the core's business
// (auth/credentials.h).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace larkspire::platform {

// A failure of the store: its own error code and, where the code alone says nothing, what went wrong in
// words (may be empty).
struct CredentialStoreError {
    std::uint32_t code = 0;
    std::string detail;
    friend bool operator==(CredentialStoreError const&, CredentialStoreError const&) = default;
};

template <typename T = void> struct [[nodiscard]] CredentialResult : std::expected<T, CredentialStoreError> {
    using std::expected<T, CredentialStoreError>::expected;
};

// Every call blocks its thread for as long as the store takes, with no time-out of its own: the store may be
// waiting for the user to unlock it. Callable from any thread but the event loop's; keeps no state between
// calls. A store that isn't there fails at once rather than hanging.
class Credentials {
public:
    virtual ~Credentials() = default;
    // Replaces whatever was stored for the pair. The bytes are kept unchanged; empty is a value.
    virtual CredentialResult<> write(std::string_view service, std::string_view account, std::string_view secret) = 0;
    // The stored bytes, or none when nothing is stored for the pair.
    virtual CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) = 0;
    // Succeeds when nothing was stored.
    virtual CredentialResult<> remove(std::string_view service, std::string_view account) = 0;
};

} // namespace larkspire::platform
