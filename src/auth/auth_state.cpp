#include "auth/auth_state.h"

namespace larkspire::auth {

std::unexpected<Error> not_logged_in()
{
    return error_text(std::string(not_logged_in_text));
}

std::optional<Token> AuthState::current_token() const
{
    std::lock_guard lock(m_token_mutex);
    return m_token;
}

bool AuthState::is_logged_in() const
{
    std::lock_guard lock(m_token_mutex);
    return m_token.has_value();
}

void AuthState::set_token(Token token)
{
    std::lock_guard lock(m_token_mutex);
    m_token = std::move(token);
}

bool AuthState::set_token_unless_logged_out(Token token, std::uint64_t logout_generation)
{
    std::lock_guard lock(m_token_mutex);
    // logout_local advances the counter before it takes the token under this lock: a log-out seen here either
    // already took the old token or will take this one.
    if (logout_counter != logout_generation)
        return false;
    m_token = std::move(token);
    return true;
}

std::optional<Token> AuthState::take_token()
{
    std::lock_guard lock(m_token_mutex);
    return std::exchange(m_token, std::nullopt);
}

std::optional<std::string> AuthState::login_error() const
{
    std::lock_guard lock(m_login_error_mutex);
    return m_login_error;
}

void AuthState::set_login_error(std::optional<std::string> text)
{
    std::lock_guard lock(m_login_error_mutex);
    m_login_error = std::move(text);
}

std::optional<std::string> AuthState::error_details() const
{
    std::lock_guard lock(m_error_details_mutex);
    return m_error_details;
}

void AuthState::set_error_details(std::optional<std::string> text)
{
    std::lock_guard lock(m_error_details_mutex);
    m_error_details = std::move(text);
}

std::optional<std::chrono::system_clock::time_point> AuthState::retry_at() const
{
    std::lock_guard lock(m_retry_at_mutex);
    return m_retry_at;
}

void AuthState::set_retry_at(std::optional<std::chrono::system_clock::time_point> at)
{
    std::lock_guard lock(m_retry_at_mutex);
    m_retry_at = at;
}

bool cancel_login(AuthState& state)
{
    if (!state.login_running.exchange(false))
        return false;
    ++state.login_counter;
    return true;
}

} // namespace larkspire::auth
