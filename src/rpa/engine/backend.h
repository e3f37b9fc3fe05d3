// Everything an execution sends to the backend: messages over the backend connection and authorised HTTP requests
// to its API, all in the trace of the rpaExec message that started the execution.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "http/client.h"
#include "http/trace.h"
#include "rpa/engine/host_call.h"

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
    bool priority = false; // Streamed ahead of the normal bodies of every execution (the vision search's image).
};

struct BackendResponse {
    std::uint16_t status = 0; // Any status, 4xx and 5xx too: the caller judges it.
    std::string body;
    http::TraceContext trace; // The request's own context, for the caller's log lines.
};

struct BackendError {
    // InvalidRequest: the client could not even make the request (an invalid URL, header or content type), so
    // nothing was sent and trying again cannot help.
    enum class Kind { NotSignedIn, Failure, InvalidRequest };
    Kind kind = Kind::Failure;
    std::string text; // "Not logged in" for NotSignedIn (nothing was sent); the failure's text otherwise.

    static BackendError not_signed_in();
    static BackendError failure(std::string text);
    static BackendError invalid_request(std::string text);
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
    // backend::path_segment for every text put into it. No time-out means the client's default durations. A stop
    // requested on `stop` (the execution's, StopSignal::token) ends the request at once, under way or before, as a
    // failure; the caller, seeing its stop, reports that instead.
    virtual BackendResult request(std::string_view method, std::string_view path,
        std::optional<std::chrono::milliseconds> timeout, std::stop_token stop)
        = 0;
    virtual BackendResult request_with_body(std::string_view method, std::string_view path, RequestBody body,
        std::optional<std::chrono::milliseconds> timeout)
        = 0;
};

// The process's priority bodies being streamed. A normal body waits before each of its chunks while any is, at
// most `max_wait` (20 s) at a time, so that a priority upload that hangs cannot hold the others for good.
class PriorityUploads {
public:
    static constexpr std::chrono::seconds default_max_wait { 20 };

    explicit PriorityUploads(std::chrono::nanoseconds max_wait = default_max_wait)
        : m_max_wait(max_wait)
    {
    }

    void begin();
    void end(); // Never below 0.
    std::uint32_t count() const;
    // Returns when the count is 0, or when `max` (or max_wait) has passed since the call.
    void wait_until_none(std::chrono::nanoseconds max) const;
    void wait_until_none() const { wait_until_none(m_max_wait); }

    // The one count of the process.
    static PriorityUploads& process();

private:
    std::chrono::nanoseconds const m_max_wait;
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

// The largest piece of a body that the HTTP client is handed at a time.
inline constexpr std::size_t body_chunk_bytes = 16384;

// A payload for the HTTP client in consecutive chunks of at most body_chunk_bytes, in order, without copying it
// whole; borrows the payload, which must outlive it. A normal body waits before each chunk while priority
// bodies are streamed (PriorityUploads::wait_until_none). A priority body never waits; it counts among them
// from its making until its last chunk is handed over (an empty one not at all), or until it is dropped before
// that. Restartable: rewind() starts again at the first byte, counted again when priority.
class BodyStream final : public http::BodySource {
public:
    BodyStream(std::string_view payload, bool priority, PriorityUploads&);
    ~BodyStream() override;
    BodyStream(BodyStream const&) = delete;
    BodyStream& operator=(BodyStream const&) = delete;

    std::uint64_t size() const override { return m_payload.size(); }
    Result<std::size_t> read(std::span<char> buffer) override;
    bool rewind() override;

private:
    void stop_counting();

    std::string_view const m_payload;
    bool const m_priority;
    PriorityUploads& m_uploads;
    std::size_t m_offset = 0;
    bool m_counted = false;
};

// The text as one path segment: every byte but the unreserved ones percent-encoded, and the dots of a segment
// that is "." or ".." too, so that no client or server takes it for a step up. "../x?y" → "..%2Fx%3Fy".
std::string path_segment(std::string_view text);

// A response body as one JSON value; InternalError "invalid JSON: {}" with the parser's message.
api::HostResult<Json> parse_json(std::string_view body);

} // namespace larkspire::rpa::backend
