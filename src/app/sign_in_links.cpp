#include "app/sign_in_links.h"

#include <optional>
#include <string>
#include <utility>

#include "auth/auth_state.h"
#include "auth/token_life.h"

namespace larkspire::app {

namespace {

std::optional<std::string> current_access_token(AppHandle const& app)
{
    auto* state = app.try_state<auth::AuthState>();
    if (!state)
        return std::nullopt;
    auto token = state->current_token();
    if (!token)
        return std::nullopt;
    return std::move(token->access_token);
}

class AuthSignIn final : public rpa::SignIn {
public:
    explicit AuthSignIn(AppHandle app)
        : m_app(std::move(app))
    {
    }
    std::optional<std::string> access_token() override { return current_access_token(m_app); }
    void spawn_refresh() override { auth::spawn_refresh(m_app, std::nullopt); }

private:
    AppHandle m_app;
};

} // namespace

ws::AccessToken access_token_source(AppHandle app)
{
    return [app = std::move(app)] { return current_access_token(app); };
}

std::shared_ptr<rpa::SignIn> execution_sign_in(AppHandle app)
{
    return std::make_shared<AuthSignIn>(std::move(app));
}

} // namespace larkspire::app
