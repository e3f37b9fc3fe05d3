// Backend requests on behalf of the signed-in user: the access token of the current token as a Bearer header.
#pragma once

#include <string>

#include "auth/auth_state.h"
#include "base/result.h"
#include "http/client.h"

namespace larkspire::auth {

// A request with the method, the URL and "Authorization: Bearer {access token}"; NotLoggedIn ("Not logged in")
// while no token is current. An invalid URL or token text isn't reported here: sending the request fails.
// The header never reaches a log line (the request log writes no headers).
Result<http::Request> authorized_request(AuthState const&, std::string method, std::string url);

} // namespace larkspire::auth
