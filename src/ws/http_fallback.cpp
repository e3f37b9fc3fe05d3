#include "ws/http_fallback.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/runtime.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "http/trace.h"
#include "ws/protocol.h"

namespace larkspire::ws {

void write_ack_ids(std::string& body, std::vector<std::string> const& ack_ids)
{
    if (!body.empty() && body.back() != '{')
        body += ',';
    body += "\"ackIds\":[";
    for (std::size_t i = 0; i < ack_ids.size(); ++i) {
        if (i > 0)
            body += ',';
        body += json::dump(Json(ack_ids[i]));
    }
    body += ']';
}

std::string poll_body(std::vector<std::string> const& ack_ids)
{
    std::string body = "{";
    write_ack_ids(body, ack_ids);
    body += '}';
    return body;
}

std::string send_body(std::vector<DueMessage> const& messages, std::vector<std::string> const& ack_ids)
{
    std::string body = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (i > 0)
            body += ',';
        body += write_fallback_message(messages[i].frame());
    }
    body += ']';
    write_ack_ids(body, ack_ids);
    body += '}';
    return body;
}

std::string status_failure(std::string_view segment, int status)
{
    return fmt::format("{} returned {}", segment, http::status_text(status));
}

FallbackOutcome fallback_request(FallbackOptions const& options, std::string_view segment, std::string body)
{
    auto const timeout = segment == "poll" ? options.poll_timeout : options.send_timeout;
    auto client = options.client(timeout);
    if (!client)
        return std::unexpected(FallbackFailed { http::error_text(client.error()) });
    std::string url = fmt::format("{}/api/v1/ws/{}", http::backend()->base_url, segment);
    auto token = options.access_token();
    if (!token)
        return std::unexpected(FallbackFailed { "Not logged in" });

    auto request = http::Request::post(std::move(url), std::move(body), "application/json");
    request.timeout = timeout;
    request.set_header("Authorization", "Bearer " + *token);
    auto const trace = http::new_trace(request, std::nullopt);
    std::string const name = fmt::format("POST ws/{}", segment);

    auto response = client->send(request);
    if (!response) {
        http::log_failed(name, response.error(), trace);
        return std::unexpected(FallbackFailed { http::error_text(response.error()) });
    }
    if (!response->success()) {
        http::log_returned(name, response->status, trace);
        if (response->status == 401 || response->status == 403)
            return std::unexpected(FallbackUnauthorized {});
        return std::unexpected(FallbackFailed { status_failure(segment, response->status) });
    }
    auto frames = read_frames_response(response->body);
    if (!frames)
        return std::unexpected(FallbackFailed { http::error_text(frames.error()) });
    return std::move(*frames);
}

FallbackOptions fallback_options(AppHandle const& app, AccessToken token)
{
    return FallbackOptions {
        .client = [app](std::chrono::milliseconds timeout) { return http::client(app, timeout); },
        .access_token = std::move(token),
    };
}

namespace {

// Runs the request on the blocking pool; a failure of the job itself is a failed request too.
boost::asio::awaitable<FallbackOutcome> run_request(
    Runtime& runtime, FallbackOptions options, std::string_view segment, std::string body)
{
    auto job = [options = std::move(options), segment, body = std::move(body)]() mutable {
        return fallback_request(options, segment, std::move(body));
    };
    try {
        co_return co_await runtime.run_blocking(std::move(job));
    } catch (std::exception const& error) {
        co_return std::unexpected(FallbackFailed { error.what() });
    }
}

} // namespace

boost::asio::awaitable<void> http_poll(Runtime& runtime, FallbackOptions options, EventSender events,
    std::uint64_t generation, std::vector<std::string> ack_ids)
{
    // Awaited as a named value: g++ 12 destroys an aggregate argument of a co_await expression twice.
    auto request = run_request(runtime, std::move(options), "poll", poll_body(ack_ids));
    auto outcome = co_await std::move(request);
    events.push(event::PollFinished { generation, std::move(ack_ids), std::move(outcome) });
}

boost::asio::awaitable<void> http_send(Runtime& runtime, FallbackOptions options, EventSender events,
    std::uint64_t generation, std::vector<DueMessage> messages, std::vector<std::string> ack_ids)
{
    auto request = run_request(runtime, std::move(options), "send", send_body(messages, ack_ids));
    auto outcome = co_await std::move(request);
    events.push(event::SendFinished { generation, std::move(ack_ids), std::move(outcome) });
}

boost::asio::awaitable<void> poll_retry_timer(
    std::chrono::steady_clock::duration delay, EventSender events, std::uint64_t generation)
{
    co_await sleep_for(delay);
    events.push(event::PollDue { generation });
}

} // namespace larkspire::ws
