#include "ws/queue.h"

#include <algorithm>
#include <utility>

#include "base/random.h"

namespace larkspire::ws {

Account account_of(settings::Identity const& identity)
{
    return Account { identity.organization_id, identity.user_id };
}

std::string OutgoingQueue::enqueue(std::string event, Json data, http::TraceContext const& trace,
    std::chrono::steady_clock::time_point now, std::optional<Account> account)
{
    auto id = uuid_v4();
    m_messages.push_back(OutgoingMessage { .id = id,
        .event = std::move(event),
        .trace_id = trace.trace_id,
        .span_id = trace.span_id,
        .data = std::move(data),
        .next_send_at = now,
        .account = std::move(account) });
    return id;
}

void OutgoingQueue::restore(OutgoingMessage message)
{
    m_messages.push_back(std::move(message));
}

std::vector<DueMessage> OutgoingQueue::take_due(
    std::chrono::steady_clock::time_point now, bool only_subscribe, AccountGate const& gate)
{
    std::vector<DueMessage> due;
    for (auto& message : m_messages) {
        if (message.next_send_at > now)
            continue;
        bool const is_subscription = message.event == subscribe_event;
        if (only_subscribe && !is_subscription)
            continue;
        if (!is_subscription && !gate.admits(message.account))
            continue;
        message.next_send_at = now + resend_interval;
        due.push_back(DueMessage { message.id, message.event, message.data, message.trace_id, message.span_id });
    }
    return due;
}

std::optional<OutgoingMessage> OutgoingQueue::take_replied(std::string_view id)
{
    auto const found
        = std::find_if(m_messages.begin(), m_messages.end(), [&](auto const& message) { return message.id == id; });
    if (found == m_messages.end())
        return std::nullopt;
    OutgoingMessage message = std::move(*found);
    m_messages.erase(found);
    return message;
}

void OutgoingQueue::remove_event(std::string_view event)
{
    std::erase_if(m_messages, [&](auto const& message) { return message.event == event; });
}

std::vector<OutgoingMessage> OutgoingQueue::settle_account(Account const& account)
{
    std::vector<OutgoingMessage> dropped;
    std::vector<OutgoingMessage> kept;
    for (auto& message : m_messages) {
        if (message.event == subscribe_event) {
            kept.push_back(std::move(message));
        } else if (!message.account) {
            message.account = account;
            kept.push_back(std::move(message));
        } else if (*message.account == account) {
            kept.push_back(std::move(message));
        } else {
            dropped.push_back(std::move(message));
        }
    }
    m_messages = std::move(kept);
    return dropped;
}

} // namespace larkspire::ws
