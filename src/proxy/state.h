// The process-wide proxy state that the proxy choice, the lookup, the proxy page and the backend connection
// share, one per application under one lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "proxy/lookup.h"
#include "proxy/proxy_url.h"

namespace larkspire::proxy {

// The proxy that the last lookup found in the agent's way.
struct Status {
    Url url;
    bool needs_login = false;
    bool is_manual = false;
    bool has_login = false;
    friend bool operator==(Status const&, Status const&) = default;
};

struct ProxyState {
    std::mutex lock; // Held only to copy or replace fields; never while the network, a store or the system is asked.
    std::optional<Url> detected;
    std::optional<Status> status;
    std::optional<std::string> last_summary;
    std::optional<std::string> last_in_use;
    std::optional<std::chrono::steady_clock::time_point> last_background_lookup;
    std::uint32_t background_lookups = 0;
    std::uint64_t lookup_sequence = 0;
    std::uint64_t settings_generation = 0;
    LookupResult last_result = LookupResult::Nothing;
};

// The application's T, made on first use (manage() builds a T on every call, so it is asked only once).
template <typename T> T& managed(AppHandle const& app)
{
    if (T* value = app.try_state<T>())
        return *value;
    app.manage<T>();
    return app.state<T>();
}

// The application's state, made on first use.
ProxyState& proxy_state(AppHandle const&);

// What a save of the proxy page does to the state: detected proxy and status none, back-off forgotten, the
// settings generation advanced.
void reset_after_save(AppHandle const&);

// The backend connection came up (or the status is otherwise stale): the status and the back-off are forgotten.
void forget_last_lookup(AppHandle const&);

// Counters that stop at their largest value.
template <typename T> void advance(T& counter)
{
    if (counter != static_cast<T>(-1))
        ++counter;
}

} // namespace larkspire::proxy
