#include "ws/connection.h"

#include <memory>
#include <utility>

#include "base/runtime.h"
#include "ws/http_fallback.h"
#include "ws/session.h"
#include "ws/supervisor_task.h"
#include "ws/websocket_transport.h"

namespace larkspire::ws {

namespace {

class TokenSignIn final : public SignInState {
public:
    explicit TokenSignIn(AccessToken token)
        : m_token(std::move(token))
    {
    }
    bool has_token() const override { return m_token().has_value(); }

private:
    AccessToken m_token;
};

// What the supervisor task borrows, owned by the task.
struct Owned {
    Owned(AccessToken token, std::shared_ptr<EventSinks> sinks)
        : sign_in(std::move(token))
        , sinks(std::move(sinks))
    {
    }
    TokenSignIn sign_in;
    std::shared_ptr<EventSinks> sinks;
};

} // namespace

Result<> start_backend_connection(AppHandle const& app, Runtime& runtime, std::shared_ptr<EventSinks> sinks,
    AccessToken access_token, TokenRefresh refresh, ScaleFactorSource* scale_factors)
{
    auto [sender, receiver] = make_channel<SessionCommand>();
    if (!app.manage<SessionHandle>(std::move(sender)))
        return failure("Failed to start the backend connection", "it runs already");
    auto owned = std::make_shared<Owned>(access_token, std::move(sinks));
    auto websocket
        = [&runtime, options = websocket_options(app, access_token)](EventSender events, std::uint64_t attempt) {
              return connect_websocket(runtime, options, std::move(events), attempt);
          };
    auto fallback = fallback_options(app, std::move(access_token));
    auto poll = [&runtime, fallback](EventSender events, std::uint64_t generation, std::vector<std::string> ack_ids) {
        return http_poll(runtime, fallback, std::move(events), generation, std::move(ack_ids));
    };
    auto send = [&runtime, fallback](EventSender events, std::uint64_t generation, std::vector<DueMessage> messages,
                    std::vector<std::string> ack_ids) {
        return http_send(runtime, fallback, std::move(events), generation, std::move(messages), std::move(ack_ids));
    };
    SupervisorTaskParts parts {
        .app = app,
        .runtime = runtime,
        .transports = TransportTasks { std::move(websocket), std::move(poll), std::move(send) },
        .sign_in = owned->sign_in,
        .sinks = *owned->sinks,
        .scale_factors = scale_factors,
        .refresh_token = std::move(refresh),
        .owned = owned,
    };
    start_supervisor(std::move(parts), std::move(receiver));
    return {};
}

} // namespace larkspire::ws
