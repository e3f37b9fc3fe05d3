#include "auth/services.h"

#include "logs/log.h"

namespace larkspire::auth {

AuthServices* services(AppHandle const& app, std::string_view doing)
{
    auto* found = app.try_state<AuthServices>();
    if (!found)
        LOG_ERROR("larkspire_app_lib::auth", "Can't {}: the sign-in isn't set up", doing);
    return found;
}

} // namespace larkspire::auth
