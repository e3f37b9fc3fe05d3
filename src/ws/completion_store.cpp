#include "ws/completion_store.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/try.h"

namespace larkspire::ws {

namespace {

// Completions carry their outputs; far more than any execution returns, still bounded.
constexpr std::size_t max_file_size = 256 * 1024 * 1024;

struct StoredAccount {
    std::string organization_id;
    std::optional<std::string> user_id;
};

struct StoredMessage {
    std::string id;
    std::string event;
    Json data;
    std::string trace_id;
    std::string span_id;
    std::optional<StoredAccount> account;
};

struct StoredFile {
    std::vector<StoredMessage> messages;
};

constexpr auto json_record(json::Tag<StoredAccount>)
{
    return json::record<StoredAccount>("StoredAccount",
        json::required("organizationId", &StoredAccount::organization_id),
        json::optional("userId", &StoredAccount::user_id));
}

constexpr auto json_record(json::Tag<StoredMessage>)
{
    return json::record<StoredMessage>("StoredMessage", json::required("id", &StoredMessage::id),
        json::required("event", &StoredMessage::event), json::required("data", &StoredMessage::data),
        json::required("traceId", &StoredMessage::trace_id), json::required("spanId", &StoredMessage::span_id),
        json::optional("account", &StoredMessage::account));
}

constexpr auto json_record(json::Tag<StoredFile>)
{
    return json::record<StoredFile>("StoredFile", json::required("messages", &StoredFile::messages));
}

// {"messages":[{"id":…,"event":…,"data":…,"traceId":…,"spanId":…,"account":{…}|null},…]}
std::string write_file_text(std::span<OutgoingMessage const> messages)
{
    std::string text = "{\"messages\":[";
    for (auto const& message : messages) {
        if (text.back() != '[')
            text += ',';
        // The message's members as the backend gets them, its closing brace replaced by the account's member.
        text += write_fallback_message(
            MessageFrame { message.id, message.event, message.data, message.trace_id, message.span_id });
        text.pop_back();
        Json account = nullptr;
        if (message.account) {
            account = Json::object();
            account["organizationId"] = message.account->organization_id;
            account["userId"] = message.account->user_id ? Json(*message.account->user_id) : Json(nullptr);
        }
        text += ",\"account\":" + json::dump(account) + "}";
    }
    text += "]}";
    return text;
}

} // namespace

Result<std::vector<OutgoingMessage>> CompletionStore::load() const
{
    auto const action = fmt::format("read {}", m_file.string());
    auto text = TRY(read_regular_file(m_file, max_file_size));
    if (!text)
        return std::vector<OutgoingMessage> {};
    auto stored = TRY(context(json::read_text<StoredFile>(*text), action));
    std::vector<OutgoingMessage> messages;
    for (auto& message : stored.messages) {
        std::optional<Account> account;
        if (message.account)
            account = Account { std::move(message.account->organization_id), std::move(message.account->user_id) };
        messages.push_back(OutgoingMessage { .id = std::move(message.id),
            .event = std::move(message.event),
            .trace_id = std::move(message.trace_id),
            .span_id = std::move(message.span_id),
            .data = std::move(message.data),
            .next_send_at = {},
            .account = std::move(account) });
    }
    return messages;
}

Result<> CompletionStore::save(std::span<OutgoingMessage const> messages) const
{
    if (messages.empty()) {
        if (::unlink(m_file.c_str()) != 0 && errno != ENOENT)
            return errno_failure(fmt::format("remove {}", m_file.string()));
        return {};
    }
    return write_file_atomically(m_file, write_file_text(messages));
}

} // namespace larkspire::ws
