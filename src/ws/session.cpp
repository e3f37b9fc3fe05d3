#include "ws/session.h"

#include "logs/log.h"
#include "ws/neighbours.h"

namespace larkspire::ws {

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws";

} // namespace

void send_command(AppHandle const& app, SessionCommand command)
{
    if (auto* session = app.try_state<SessionHandle>())
        session->commands.push(std::move(command));
}

bool flush_commands(AppHandle const& app, std::chrono::milliseconds wait)
{
    auto* session = app.try_state<SessionHandle>();
    if (session == nullptr)
        return false;
    auto done = std::make_shared<std::promise<void>>();
    auto handled = done->get_future();
    if (!session->commands.push(command::Flush { std::move(done) }))
        return false;
    return handled.wait_for(wait) == std::future_status::ready;
}

bool is_connected(AppHandle const& app)
{
    auto const* session = app.try_state<SessionHandle>();
    return session != nullptr && session->connected.load();
}

bool mark_connected(std::atomic<bool>& connected)
{
    if (connected.exchange(true))
        return false;
    LOG_INFO(target, "{} the backend", "Connected to");
    return true;
}

bool mark_disconnected(std::atomic<bool>& connected)
{
    if (!connected.exchange(false))
        return false;
    LOG_INFO(target, "{} the backend", "Disconnected from");
    return true;
}

void announce_connection(AppHandle const& app)
{
    update_menu(app);
    forget_last_proxy_lookup(app);
    retry_after_connection_change(app);
    send_connection_changed(app);
}

void report_connected(AppHandle const& app)
{
    auto* session = app.try_state<SessionHandle>();
    if (session != nullptr && mark_connected(session->connected))
        announce_connection(app);
}

} // namespace larkspire::ws
