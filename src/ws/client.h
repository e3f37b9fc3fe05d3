// Pieces of the handling of the backend's frames that stand on their own: the memory of recently received
// message ids, the subscription reply, and the hand-over of executions and update announcements. The handling
// itself (Supervisor::handle_frames) works on the supervisor's record and lives in client.cpp.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/result.h"
#include "http/trace.h"
#include "settings/settings.h"
#include "ws/neighbours.h"

namespace larkspire::ws {

// The ids of the last 500 distinct messages received, so that a message the backend sends again (over the
// WebSocket, then in a poll reply) is handled once.
class SeenIds {
public:
    static constexpr std::size_t capacity = 500;
    // Remembers the id; false when it was remembered already (it keeps its place).
    bool insert(std::string const& id);
    bool contains(std::string const& id) const { return m_set.contains(id); }
    std::size_t size() const { return m_order.size(); }

private:
    std::deque<std::string> m_order; // Oldest first.
    std::unordered_set<std::string> m_set;
};

// The data of the reply to "computerApp.subscribe".
struct SubscribeReply {
    settings::Identity identity;
    Json update; // Null when absent: no update.
};
// Reads the reply's data: an object with the identity's required members of the right types; other members are
// ignored. The error is the reader's text ("missing field `computerId`").
Result<SubscribeReply> read_subscribe_reply(Json data);

// "Received RPA execution with id {}" ("rpa"), then the request goes to the execution thread; "The RPA thread
// isn't started" when it isn't there.
void submit_execution(EventSinks&, json::Document request, http::TraceContext const& context);

// Passes an announced release to the updater while its checks run; drops it otherwise.
void forward_update(EventSinks&, Json data, std::optional<http::TraceContext> const& context);

// The transport label of a WebSocket text: "WS ({} KB)" with its length in whole KiB.
std::string websocket_label(std::size_t text_bytes);

} // namespace larkspire::ws
