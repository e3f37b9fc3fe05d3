// The proxy code's services: the Secret Service, the environment's and the desktop's proxy settings, the backend's
// address, and the parts of the agent above the proxy module that a proxy change tells.
#pragma once

#include "base/app_handle.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::app {

// Before the saved proxy is restored: everything but the runtime.
void wire_proxy(AppHandle const&);
// Once the runtime runs: from then on lookups start.
void give_proxy_runtime(AppHandle const&, Runtime&);

} // namespace larkspire::app
