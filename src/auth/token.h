// The signed-in user's token and its stored form, compact JSON under the credential account "auth_token".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace larkspire::auth {

// `expires` is Unix seconds (UTC). A cloud computer's token has no refresh token.
struct Token {
    std::string access_token;
    std::string refresh_token;
    std::int64_t expires = 0;
    friend bool operator==(Token const&, Token const&) = default;
};

constexpr auto json_record(json::Tag<Token>)
{
    return json::record<Token>("Token", json::required("accessToken", &Token::access_token),
        json::required("refreshToken", &Token::refresh_token), json::required("expires", &Token::expires));
}

// The token's `expires` less `now` in whole seconds, saturated at the ends of the 64-bit range.
std::int64_t seconds_left(Token const&, std::chrono::system_clock::time_point now);

// {"accessToken":…,"refreshToken":…,"expires":…}: keys in this order, no white space.
std::string stored_form(Token const&);

// Any key order; other keys ignored; a missing, repeated or mistyped field and text that isn't JSON fail with
// the JSON reader's text.
Result<Token> read_stored_form(std::string_view text);

} // namespace larkspire::auth
