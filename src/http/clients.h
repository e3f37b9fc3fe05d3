// The process-wide backend clients: one per time-out class, kept in a cache that a proxy change empties.
// Every client carries the pinning verifier, the user agent (once it is set) and HTTPS only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/result.h"
#include "http/client.h"

namespace larkspire::http {

// No time-out is a key of its own, distinct from every duration.
using TimeoutKey = std::optional<std::chrono::nanoseconds>;

// The common settings: the pinning TLS configuration, the user agent when set, HTTPS only, the proxy of
// proxy::client_proxy (or the system's proxy settings), the developer configuration's loopback hosts. The
// application handle reaches the stored proxy; reading it may wait for the proxy password.
Result<ClientBuilder> build_client(AppHandle const&);

// The shared client of the key, built on first use. Profiles:
//   none:        connect 5 s, read 5 s, total 15 s, redirects followed (at most 10);
//   duration t:  connect 180 s, read t, total 1800 s, redirects handed to the caller.
// May block while it builds; the cache lock is never held during a build. Any thread.
Result<Client> client(AppHandle const&, TimeoutKey key = std::nullopt);

// Drops every cached client and the pin check's passed origins, so that the next request goes through the
// proxy chosen now. Clients that callers hold keep working. Any thread.
void rebuild_clients();

// How many times the cache was invalidated.
std::uint64_t client_generation();

// Whether the backend answers through the proxy (none: the system's proxy settings), with a fresh client:
// HEAD to the backend's origin, redirects not followed, connect 5 s, total 15 s. Any answer is success
// except 407, which is "the proxy asks for a login". Blocks.
Result<> probe_backend(std::optional<std::string> const& proxy_url);

// A proxy configuration (PAC) script: GET without a proxy, http or https with the system's certificate
// authorities, connect 5 s, total 15 s, at most 1 MiB; a status other than 2xx fails. Blocks.
Result<std::string> fetch_proxy_script(std::string const& url);

// Gives the updater's client builder the user agent and, when a TLS configuration is handed over, a copy of
// it with HTTPS only; then connect 180 s, read 30 s, total 1800 s. Redirects stay as the builder has them.
ClientBuilder configure_update_client(ClientBuilder, std::optional<TlsConfig> const& tls);

} // namespace larkspire::http
