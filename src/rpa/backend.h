// Everything an execution sends to the backend: messages over the backend connection and authorised HTTP requests
// to its API, all in the trace of the rpaExec message that started the execution.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "http/trace.h"
#include "rpa/api/host_call.h"

namespace larkspire::rpa {

// A message of the engine for the backend connection, which gives it its id and keeps it queued until the
// backend confirms it.
struct EngineMessage {
    std::string event;
    Json data;
    http::TraceContext trace;
};

// Where the engine's messages go (the backend connection's command channel). send() never blocks. Any thread.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void send(EngineMessage) = 0;
};

// The backend connection's command channel (ws::send_command): each message a Send command. The sink keeps a
// copy of the handle, so hold it no longer than the execution and its uploads.
std::shared_ptr<MessageSink> session_message_sink(AppHandle app);

// What the backend requests need of the sign-in. Any thread.
class SignIn {
public:
    virtual ~SignIn() = default;
    // The stored access token; none when nobody is signed in.
    virtual std::optional<std::string> access_token() = 0;
    // Starts a token refresh after the backend refused the token; returns at once.
    virtual void spawn_refresh() = 0;
};

struct RequestBody {
    std::string content_type; // Sent as Content-Type; a control character other than tab fails the request.
    std::string bytes;
    bool priority = false; // Sent ahead of the normal bodies of every execution (the vision search's image).
};

struct BackendResponse {
    std::uint16_t status = 0; // Any status, 4xx and 5xx too: the caller judges it.
    std::string body;
    http::TraceContext trace; // The request's own context, for the caller's log lines.
};

struct BackendError {
    enum class Kind { NotSignedIn, Failure };
    Kind kind = Kind::Failure;
    std::string text; // "Not logged in" for NotSignedIn (nothing was sent); the failure's text otherwise.

    static BackendError not_signed_in();
    static BackendError failure(std::string text);
    friend bool operator==(BackendError const&, BackendError const&) = default;
};

struct [[nodiscard]] BackendResult : std::expected<BackendResponse, BackendError> {
    using std::expected<BackendResponse, BackendError>::expected;
};

// The backend link of one execution, shared (by reference count) by its context, its uploads and its recording,
// which may outlive its scripts. Every member may be called from any thread; the requests block the caller.
class ExecutionBackend {
public:
    virtual ~ExecutionBackend() = default;
    // Hands the message, in a new span of the execution's trace, to the backend connection; never blocks.
    virtual void send_message(std::string event, Json data) = 0;
    // METHOD "{base}/api/v1/{path}". The path (its query too) is sent as given: build it with
    // backend::path_segment for every text put into it. No time-out means the client's default durations.
    virtual BackendResult request(std::string_view method, std::string_view path,
        std::optional<std::chrono::milliseconds> timeout)
        = 0;
    virtual BackendResult request_with_body(std::string_view method, std::string_view path, RequestBody body,
        std::optional<std::chrono::milliseconds> timeout)
        = 0;
};

// The process's priority bodies in flight. A normal body waits while any is, at most 20 s at a time, so that a
// priority upload that hangs cannot hold the others for good.
class PriorityUploads {
public:
    static constexpr std::chrono::seconds max_wait { 20 };

    void begin();
    void end(); // Never below 0.
    std::uint32_t count() const;
    // Returns when the count is 0 or `max` has passed since the call.
    void wait_until_none(std::chrono::nanoseconds max = max_wait) const;

    // The one count of the process.
    static PriorityUploads& process();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::uint32_t m_count = 0;
};

struct BackendLinks {
    std::shared_ptr<MessageSink> messages; // None drops the messages, as a missing connection does.
    std::shared_ptr<SignIn> sign_in;
    PriorityUploads* priority = &PriorityUploads::process(); // Borrowed; outlives the backend.
    std::chrono::milliseconds connect_retry_delay { 1000 };
};

// The execution's backend over the process's HTTP clients (http::client) and the backend in force
// (http::backend()). Requests retry once, after connect_retry_delay, when no connection could be made; a 401
// answer starts a token refresh and is returned like any other answer.
std::shared_ptr<ExecutionBackend> make_execution_backend(AppHandle app, http::TraceContext trace, BackendLinks links);

} // namespace larkspire::rpa

namespace larkspire::rpa::backend {

// The text as one path segment: every byte but the unreserved ones percent-encoded, and the dots of a segment
// that is "." or ".." too, so that no client or server takes it for a step up. "../x?y" → "..%2Fx%3Fy".
std::string path_segment(std::string_view text);

// A response body as one JSON value; InternalError "invalid JSON: {}" with the parser's message.
api::HostResult<Json> parse_json(std::string_view body);

} // namespace larkspire::rpa::backend
