#include "proxy/state.h"

#include "proxy/services.h"

namespace larkspire::proxy {

Services* services(AppHandle const& app)
{
    return app.try_state<Services>();
}

ProxyState& proxy_state(AppHandle const& app)
{
    return managed<ProxyState>(app);
}

void reset_after_save(AppHandle const& app)
{
    auto& state = proxy_state(app);
    std::lock_guard lock(state.lock);
    state.detected.reset();
    state.status.reset();
    state.last_background_lookup.reset();
    state.background_lookups = 0;
    advance(state.settings_generation);
}

void forget_last_lookup(AppHandle const& app)
{
    auto& state = proxy_state(app);
    std::lock_guard lock(state.lock);
    state.status.reset();
    state.last_background_lookup.reset();
    state.background_lookups = 0;
}

} // namespace larkspire::proxy
