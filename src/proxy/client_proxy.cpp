#include "proxy/client_proxy.h"

namespace larkspire::proxy {

Result<std::optional<std::string>> client_proxy(AppHandle const&)
{
    return std::optional<std::string>();
}

} // namespace larkspire::proxy
