// Cloud mode's own thread: it registers the native-messaging host, waits for the desktop, prepares the browser
// extension and signs in with the instance identity. No step's failure keeps the later ones from running.
#pragma once

#include <functional>
#include <stop_token>

#include "cloud/desktop.h"
#include "cloud/login.h"

namespace larkspire::cloud {

// Made by the shell; lives until the runtime has stopped, since the sign-in's task borrows it.
struct CloudStart {
    std::function<void()> register_host;
    desktop::Desktop desktop;
    LoginServices login;
};

namespace edge {
// Turns on the extension in Edge when it is registered for Edge; logs what it did.
void turn_on_extension();
} // namespace edge

// Body of the cloud thread. Returns once the first sign-in succeeded, or when a stop is requested; the sign-in goes
// on running on the runtime, before each token expires.
void start(CloudStart const&, std::stop_token const&);

} // namespace larkspire::cloud
