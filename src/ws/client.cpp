#include "ws/client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logs/log.h"
#include "ws/supervisor.h"

namespace larkspire::ws {

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws::supervisor";

} // namespace

bool SeenIds::insert(std::string const& id)
{
    if (!m_set.insert(id).second)
        return false;
    m_order.push_back(id);
    if (m_order.size() > capacity) {
        m_set.erase(m_order.front());
        m_order.pop_front();
    }
    return true;
}

Result<SubscribeReply> read_subscribe_reply(Json data)
{
    // The record reader would also take the positional array form; the reply is an object.
    if (!data.is_object())
        return json::invalid_type(data, "struct SubscribeReply");
    SubscribeReply reply;
    if (auto const update = data.find("update"); update != data.end())
        reply.update = std::move(*update);
    // The identity's reader skips the other members.
    reply.identity = TRY(json::read<settings::Identity>(std::move(data)));
    return reply;
}

void submit_execution(EventSinks& sinks, json::Document request, http::TraceContext const& context)
{
    std::string id = "(none)";
    if (request.value.is_object()) {
        auto const found = request.value.find("executionId");
        if (found != request.value.end() && found->is_string())
            id = found->get<std::string>();
    }
    LOG_INFO("rpa", "Received RPA execution with id {}", id);
    if (!sinks.execute(std::move(request), context))
        LOG_ERROR("rpa", "The RPA thread isn't started");
}

void forward_update(EventSinks& sinks, Json data, std::optional<http::TraceContext> const& context)
{
    if (sinks.update_checks_running())
        sinks.announce_update(std::move(data), context);
}

std::string websocket_label(std::size_t text_bytes)
{
    return fmt::format("WS ({} KB)", text_bytes / 1024);
}

// ---- Supervisor's frame handling ---------------------------------------------------------------------------

void Supervisor::handle_frames(FrameBatch batch, std::string_view label, SteadyTime now)
{
    auto frames = parse_frames(std::move(batch));
    bool const has_message = std::any_of(frames.begin(), frames.end(),
        [](ReceivedFrame const& received) { return std::holds_alternative<ServerMessage>(received.frame); });
    if (has_message)
        LOG_DEBUG(target, "Received {} over {}", fmt::join(describe_frames(frames), ", "), label);
    // One frame after the other, each completely.
    for (auto& [frame, context] : frames) {
        if (auto* message = std::get_if<ServerMessage>(&frame))
            handle_message(std::move(*message), context);
        else if (auto* reply = std::get_if<ServerReply>(&frame))
            handle_reply(std::move(*reply), now);
    }
}

void Supervisor::handle_message(ServerMessage message, http::TraceContext const& context)
{
    if (!m_seen_ids.insert(message.id)) {
        LOG_DEBUG(target, "Skipped repeated message {} ({})", message.id, message.event);
        acknowledge(message.id);
        return;
    }
    auto const started = m_parts.clock.steady_now();
    dispatch(message, context);
    auto const took = m_parts.clock.steady_now() - started;
    if (took > slow_handling_limit) {
        LOG_INFO(target, "Handling event {} {} took {:.2f} s, later messages waited", message.event, message.id,
            std::chrono::duration<double>(took).count());
    }
    acknowledge(message.id);
}

void Supervisor::dispatch(ServerMessage& message, http::TraceContext const& context)
{
    auto& sinks = m_parts.sinks;
    if (message.event == "update") {
        if (message.data.is_null()) {
            sinks.forget_update();
        } else {
            LOG_INFO(target, "The backend announced an update");
            forward_update(sinks, std::move(message.data), context);
        }
    } else if (message.event == "rpaExec") {
        submit_execution(
            sinks, json::Document { std::move(message.data), std::move(message.data_duplicates) }, context);
    } else if (message.event == "rpaIdle") {
        sinks.idle();
    } else if (message.event == "cloudComputerTerminating") {
        sinks.cloud_computer_terminating();
    } else if (message.event == "invalidAuth") {
        LOG_INFO(target, "The backend rejected the token");
        m_effects.push_back(effect::RefreshToken { context });
    } else {
        LOG_WARNING(target, "Unknown event {}", message.event);
    }
}

void Supervisor::handle_reply(ServerReply reply, SteadyTime now)
{
    auto const replied = m_queue.take_replied(reply.id);
    if (!replied)
        return;
    if (m_subscribe_id && *m_subscribe_id == reply.id) {
        m_subscribe_id.reset();
        handle_subscribe_reply(std::move(reply.data), now);
        return;
    }
    if (replied->event != completion_event)
        return;
    std::vector<std::string> confirmed;
    if (auto const id = replied->data.find("execution_id"); id != replied->data.end() && id->is_string())
        confirmed.push_back(id->get<std::string>());
    save_unconfirmed_if(true, std::move(confirmed));
}

void Supervisor::handle_subscribe_reply(Json data, SteadyTime now)
{
    auto reply = read_subscribe_reply(std::move(data));
    if (reply) {
        settle_account(account_of(reply->identity));
        m_effects.push_back(effect::SaveIdentity { std::move(reply->identity) });
        if (reply->update.is_null())
            m_parts.sinks.forget_update();
        else
            forward_update(m_parts.sinks, std::move(reply->update), std::nullopt);
    } else {
        LOG_ERROR(target, "Unexpected subscribe reply: {}", reply.error().message);
    }
    // Answered either way.
    if (m_state == SessionState::WebSocketOpen)
        m_state = SessionState::WebSocket;
    else if (m_state == SessionState::HttpFallback)
        m_state = SessionState::HttpFallbackReady;
    report_connected();
    if (m_state == SessionState::WebSocket)
        flush_queue(now);
}

void Supervisor::settle_account(Account const& account)
{
    auto const& messages = m_queue.messages();
    bool const adopts_completion = std::any_of(messages.begin(), messages.end(),
        [](OutgoingMessage const& message) { return message.event == completion_event && !message.account; });
    auto const dropped = m_queue.settle_account(account);
    bool drops_completion = false;
    for (auto const& message : dropped) {
        LOG_WARNING(
            target, "Dropped the message {} ({}) that was queued for another account", message.id, message.event);
        drops_completion = drops_completion || message.event == completion_event;
    }
    m_account = AccountGate { .open = true, .account = account };
    save_unconfirmed_if(adopts_completion || drops_completion);
}

void Supervisor::report_connected()
{
    if (mark_connected(m_parts.connected))
        m_effects.push_back(effect::AnnounceConnection {});
}

} // namespace larkspire::ws
