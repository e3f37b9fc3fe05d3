// platform::Credentials on the Secret Service (libsecret): gnome-keyring, KeePassXC and the like.
#pragma once

#include "platform/credentials.h"

namespace larkspire::platform::linux {

// Items carry the attributes "service" and "account" under a schema of our own and live in the user's
// default collection. Nothing is kept between calls. There is no other place for secrets: without a Secret
// Service every call fails.
class SecretServiceCredentials final : public Credentials {
public:
    CredentialResult<> write(std::string_view service, std::string_view account, std::string_view secret) override;
    CredentialResult<std::optional<std::string>> read(std::string_view service, std::string_view account) override;
    CredentialResult<> remove(std::string_view service, std::string_view account) override;
};

} // namespace larkspire::platform::linux
