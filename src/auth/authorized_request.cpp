#include "auth/authorized_request.h"

#include <fmt/format.h>

namespace larkspire::auth {

Result<http::Request> authorized_request(AuthState const& state, std::string method, std::string url)
{
    auto const token = state.current_token();
    if (!token)
        return not_logged_in();
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.set_header("Authorization", fmt::format("Bearer {}", token->access_token));
    return request;
}

} // namespace larkspire::auth
