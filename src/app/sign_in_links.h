// How the parts that call the backend on the user's behalf (the connection's transports, an execution's
// backend requests) reach the signed-in user's token and ask for a refresh, without knowing the sign-in.
#pragma once

#include <memory>

#include "base/app_handle.h"
#include "rpa/engine/backend.h"
#include "ws/access_token.h"

namespace larkspire::app {

// Reads the current access token of the application's AuthState at each call; none while signed out or before
// the AuthState exists.
ws::AccessToken access_token_source(AppHandle app);

// The execution's view of the sign-in over the application's AuthState.
std::shared_ptr<rpa::SignIn> execution_sign_in(AppHandle app);

} // namespace larkspire::app
