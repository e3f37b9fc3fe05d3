// The agent's outgoing messages: each stays queued, and is taken for sending again every 5 s, until the
// backend's reply names its id. Each remembers the account it was queued under, so that nothing of one account
// goes out under another's token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "http/trace.h"
#include "settings/settings.h"
#include "ws/protocol.h"

namespace larkspire::ws {

inline constexpr std::string_view subscribe_event = "computerApp.subscribe";
inline constexpr std::string_view completion_event = "computerApp.rpaExecutionCompleted";
inline constexpr std::chrono::seconds resend_interval { 5 };

// The largest message the backend takes, a WebSocket message or an HTTP fallback body: it closes the connection
// on a larger one (1009), so such a message would be sent again and refused for good.
inline constexpr std::size_t backend_message_limit = 64 * 1024 * 1024;
// What the data of one message may take on the wire, leaving room for the frame around it and for what an HTTP
// fallback body holds beside it (the acknowledgements).
inline constexpr std::size_t max_message_data_bytes = backend_message_limit - 64 * 1024;

// The bytes that the data takes in a frame: its compact JSON text.
std::size_t data_bytes(Json const& data);
// A completion whose data is past max_message_data_bytes becomes one of the same execution with an error saying
// so and nothing else the execution recorded, logged at ERROR under `log_target`; true when it was replaced.
bool fit_completion(Json& data, std::string_view log_target = "larkspire_app_lib::ws::supervisor");

// Who a message belongs to: the organizationId and userId of the identity that the backend gave last.
struct Account {
    std::string organization_id;
    std::optional<std::string> user_id;
    friend bool operator==(Account const&, Account const&) = default;
};
Account account_of(settings::Identity const&);

struct OutgoingMessage {
    std::string id; // UUID v4, lower-case and hyphenated; the same on every resend.
    std::string event;
    std::string trace_id;
    std::string span_id;
    Json data;
    std::chrono::steady_clock::time_point next_send_at; // Due when not after now.
    // None when no account was known when it was queued; the subscription has none and goes to any.
    std::optional<Account> account;
    std::size_t bytes = 0; // data_bytes(data), measured when queued.
};

// The copy of a message taken for sending: a message frame on the WebSocket, or an element of the HTTP
// fallback's send body.
struct DueMessage {
    std::string id;
    std::string event;
    Json data;
    std::string trace_id;
    std::string span_id;

    MessageFrame frame() const { return { id, event, data, trace_id, span_id }; }
    friend bool operator==(DueMessage const&, DueMessage const&) = default;
};

// Whose messages may go out now. The subscription always may.
struct AccountGate {
    bool open = true;               // False from a log-out until a subscription names the account again.
    std::optional<Account> account; // The current account, none before any is known.
    bool admits(std::optional<Account> const& tag) const { return open && (!tag || tag == account); }
};

class OutgoingQueue {
public:
    // Queues a message with a new id, due at `now`; gives the id.
    std::string enqueue(std::string event, Json data, http::TraceContext const& trace,
        std::chrono::steady_clock::time_point now, std::optional<Account> account);
    // Queues a message as it is, id and trace included (one kept from an earlier run).
    void restore(OutgoingMessage);

    // Copies of the due messages in queue order, each then due again 5 s after now; they stay queued.
    // only_subscribe: only the subscription is taken. Messages that the gate refuses wait, due as they were, and
    // so do those past `max_bytes` of data taken together (the first due one is always taken).
    std::vector<DueMessage> take_due(std::chrono::steady_clock::time_point now, bool only_subscribe,
        AccountGate const& gate, std::size_t max_bytes = SIZE_MAX);

    // Removes and gives the first message with exactly this id; none when no queued message has it.
    std::optional<OutgoingMessage> take_replied(std::string_view id);

    // Removes every message of the event; the others keep their order.
    void remove_event(std::string_view event);

    // The backend named the account: messages of another account are removed and given back, messages queued
    // while none was known become this account's.
    std::vector<OutgoingMessage> settle_account(Account const&);

    std::vector<OutgoingMessage> const& messages() const { return m_messages; }

private:
    std::vector<OutgoingMessage> m_messages;
};

} // namespace larkspire::ws
