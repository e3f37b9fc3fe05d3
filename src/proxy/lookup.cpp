#include "proxy/lookup.h"

#include "logs/log.h"

namespace larkspire::proxy {

boost::asio::awaitable<LookupResult> lookup_with_time_limit(AppHandle const&)
{
    LOG_DEBUG("larkspire_app_lib::proxy", "No proxy lookup: the lookup isn't built yet");
    co_return LookupResult::Nothing;
}

void spawn_lookup(AppHandle const&, LookupReason)
{
    LOG_DEBUG("larkspire_app_lib::proxy", "No proxy lookup: the lookup isn't built yet");
}

} // namespace larkspire::proxy
