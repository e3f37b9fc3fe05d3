// The HTTP fallback of the backend link: the poll (POST "{base}/api/v1/ws/poll", 30 s) and the send (POST
// "{base}/api/v1/ws/send", 15 s), each one authorised request through the shared backend client on the blocking
// pool that reports one event, and the timer after a failed poll. 401 and 403 are Unauthorized; any other status
// outside 2xx fails with "poll returned 503 Service Unavailable"; a 2xx answer must be a FramesResponse.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "http/client.h"
#include "ws/access_token.h"
#include "ws/queue.h"
#include "ws/supervisor_event.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::ws {

struct FallbackOptions {
    // The shared backend client for a time limit (http::client); may block.
    std::function<Result<http::Client>(std::chrono::milliseconds)> client;
    AccessToken access_token;
    // Each bounds its request as a whole, the reading of the answer included.
    std::chrono::milliseconds poll_timeout { std::chrono::seconds(30) };
    std::chrono::milliseconds send_timeout { std::chrono::seconds(15) };
};

// The options of the agent: http::client of the application, the given token source.
FallbackOptions fallback_options(AppHandle const&, AccessToken);

// Appends the member "ackIds" with its array of strings to a body under construction, after a comma unless it
// is the body's first member.
void write_ack_ids(std::string& body, std::vector<std::string> const& ack_ids);
// {"ackIds":[…]}
std::string poll_body(std::vector<std::string> const& ack_ids);
// {"messages":[{"id","event","data","traceId","spanId"}…],"ackIds":[…]}
std::string send_body(std::vector<DueMessage> const& messages, std::vector<std::string> const& ack_ids);

// "{segment} returned {status} {reason phrase}".
std::string status_failure(std::string_view segment, int status);

// One fallback request ("poll" or "send") with its body; blocks. Logs a failed sending and a refused status
// (the request log's lines, "POST ws/poll"), nothing else.
FallbackOutcome fallback_request(FallbackOptions const&, std::string_view segment, std::string body);

// The tasks, for the runtime's async threads; each posts exactly one event (dropped when the supervisor is gone).
boost::asio::awaitable<void> http_poll(
    Runtime&, FallbackOptions, EventSender, std::uint64_t generation, std::vector<std::string> ack_ids);
boost::asio::awaitable<void> http_send(Runtime&, FallbackOptions, EventSender, std::uint64_t generation,
    std::vector<DueMessage> messages, std::vector<std::string> ack_ids);
boost::asio::awaitable<void> poll_retry_timer(
    std::chrono::steady_clock::duration delay, EventSender, std::uint64_t generation);

} // namespace larkspire::ws
