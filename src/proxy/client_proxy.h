// The proxy that the backend clients use.
#pragma once

#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire::proxy {

// The proxy URL (which may carry a login) of the HTTP clients, or none: then the system's proxy settings apply.
// FIXME: the proxy choice (manual, detected, machine-wide) isn't built yet; this gives none.
Result<std::optional<std::string>> client_proxy(AppHandle const&);

} // namespace larkspire::proxy
