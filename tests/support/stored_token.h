// A signed-in start for whole-agent tests: a token pair that the test backend issued, valid for an hour, stored
// where the agent looks for it (the account auth_token of the credential store), so that the agent started next
// connects without a sign-in.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "base/result.h"
#include "base/try.h"
#include "platform/credentials.h"
#include "support/test_backend.h"

namespace larkspire::test {

inline Result<> store_issued_token(
    TestBackend const& backend, platform::Credentials& store, std::string const& access, std::string const& refresh)
{
    TRY(backend.control("POST", "/tokens",
        nlohmann::json { { "accessToken", access }, { "refreshToken", refresh }, { "expiresIn", 3600 } }));
    auto const expires = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                             .count();
    return auth::credentials::write(store, build_settings().identifier, auth::credentials::accounts::auth_token,
        auth::stored_form({ .access_token = access, .refresh_token = refresh, .expires = expires }));
}

} // namespace larkspire::test
