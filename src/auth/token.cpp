#include "auth/token.h"

#include <limits>

namespace larkspire::auth {

std::int64_t seconds_left(Token const& token, std::chrono::system_clock::time_point now)
{
    auto const now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    std::int64_t left = 0;
    // A stored token's expiry is whatever the store held: it may be far from any real time.
    if (__builtin_sub_overflow(token.expires, now_seconds, &left))
        return token.expires > now_seconds ? std::numeric_limits<std::int64_t>::max()
                                           : std::numeric_limits<std::int64_t>::min();
    return left;
}

std::string stored_form(Token const& token)
{
    return json::dump(OrderedJson {
        { "accessToken", token.access_token },
        { "refreshToken", token.refresh_token },
        { "expires", token.expires },
    });
}

Result<Token> read_stored_form(std::string_view text)
{
    return json::read_text<Token>(text);
}

} // namespace larkspire::auth
