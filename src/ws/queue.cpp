#include "ws/queue.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/random.h"
#include "logs/log.h"

namespace larkspire::ws {

namespace {

class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    void write_character(char) override { ++count; }
    void write_characters(char const*, std::size_t length) override { count += length; }
    std::size_t count = 0;
};

} // namespace

// Counted as json::dump writes it, without the text.
std::size_t data_bytes(Json const& data)
{
    auto counter = std::make_shared<CountingOutput>();
    nlohmann::detail::serializer<Json> serializer(counter, ' ', Json::error_handler_t::replace);
    serializer.dump(data, false, false, 0);
    return counter->count;
}

bool fit_completion(Json& data, std::string_view log_target)
{
    auto const bytes = data_bytes(data);
    if (bytes <= max_message_data_bytes)
        return false;
    std::string id;
    if (auto const found = data.find("execution_id"); found != data.end() && found->is_string())
        id = found->get<std::string>();
    auto error = fmt::format("The completion of this execution takes {} bytes, more than the {} bytes that the "
                             "backend takes; its outputs, messages and checklist are left out",
        bytes, max_message_data_bytes);
    LOG_ERROR(log_target,
        "The completion of {} takes {} bytes, more than the {} that the backend takes: it is replaced", id, bytes,
        max_message_data_bytes);
    data = Json { { "browser_extension_versions", Json::object() }, { "checklist", Json::array() },
        { "error", std::move(error) }, { "error_name", "InternalError" }, { "execution_id", std::move(id) },
        { "messages", Json::array() }, { "outputs", Json::object() } };
    return true;
}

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
        .account = std::move(account),
        .bytes = 0 });
    m_messages.back().bytes = data_bytes(m_messages.back().data);
    return id;
}

void OutgoingQueue::restore(OutgoingMessage message)
{
    message.bytes = data_bytes(message.data);
    m_messages.push_back(std::move(message));
}

std::vector<DueMessage> OutgoingQueue::take_due(
    std::chrono::steady_clock::time_point now, bool only_subscribe, AccountGate const& gate, std::size_t max_bytes)
{
    std::vector<DueMessage> due;
    std::size_t taken_bytes = 0;
    for (auto& message : m_messages) {
        if (message.next_send_at > now)
            continue;
        bool const is_subscription = message.event == subscribe_event;
        if (only_subscribe && !is_subscription)
            continue;
        if (!is_subscription && !gate.admits(message.account))
            continue;
        // The rest goes with a later request.
        if (!due.empty() && message.bytes > max_bytes - taken_bytes)
            break;
        taken_bytes += std::min(message.bytes, max_bytes);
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
