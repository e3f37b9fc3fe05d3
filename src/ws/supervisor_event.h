// What the tasks of the backend connection report to the supervisor, on its one event channel. Each report
// carries the number that the supervisor gave its task when it started it (the attempt of a WebSocket task, the
// fallback generation of an HTTP task): the supervisor drops reports whose number is no longer current.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "ws/channel.h"
#include "ws/protocol.h"

namespace larkspire::ws {

// A fallback request that failed.
struct FallbackUnauthorized { }; // The backend answered 401 or 403.
struct FallbackFailed {
    std::string text; // What went wrong: an error_chain_text, or "poll returned 503 Service Unavailable".
};
using FallbackError = std::variant<FallbackUnauthorized, FallbackFailed>;

// The `frames` of the reply (unread JSON values), or why the request failed.
using FallbackOutcome = std::expected<FrameBatch, FallbackError>;

namespace event {

// The upgrade succeeded. `writer` takes the texts to send, one Text message each; dropping every copy of it
// asks the WebSocket task to close the connection.
struct WebSocketOpened {
    std::uint64_t attempt;
    Sender<std::string> writer;
};
// Connecting failed or passed its deadline; `unauthorized` only when the upgrade was answered with 401.
struct WebSocketFailed {
    std::uint64_t attempt;
    bool unauthorized;
};
// One Text message, as received.
struct WebSocketText {
    std::uint64_t attempt;
    std::string text;
};
// The open connection ended, for whatever reason.
struct WebSocketClosed {
    std::uint64_t attempt;
};
// A poll ended; `ack_ids` are the ids it carried, handed back whole.
struct PollFinished {
    std::uint64_t generation;
    std::vector<std::string> ack_ids;
    FallbackOutcome outcome;
};
// The poll-retry delay has passed.
struct PollDue {
    std::uint64_t generation;
};
// A send ended; `ack_ids` as for PollFinished. Its messages stay queued until their replies come.
struct SendFinished {
    std::uint64_t generation;
    std::vector<std::string> ack_ids;
    FallbackOutcome outcome;
};

} // namespace event

using SupervisorEvent = std::variant<event::WebSocketOpened, event::WebSocketFailed, event::WebSocketText,
    event::WebSocketClosed, event::PollFinished, event::PollDue, event::SendFinished>;

using EventSender = Sender<SupervisorEvent>;

} // namespace larkspire::ws
