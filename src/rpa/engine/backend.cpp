#include "rpa/engine/backend.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/encoding.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "logs/log.h"
#include "ws/session.h"

namespace larkspire::rpa {

namespace {

constexpr char log_target[] = "larkspire_app_lib::rpa::backend";

bool has_control_character(std::string_view text)
{
    return std::ranges::any_of(text, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

class SessionMessageSink final : public MessageSink {
public:
    explicit SessionMessageSink(AppHandle app)
        : m_app(std::move(app))
    {
    }
    void send(EngineMessage message) override
    {
        ws::send_command(
            m_app, ws::command::Send { std::move(message.trace), std::move(message.data), std::move(message.event) });
    }

private:
    AppHandle const m_app;
};

class HttpExecutionBackend final : public ExecutionBackend {
public:
    HttpExecutionBackend(AppHandle app, http::TraceContext trace, BackendLinks links)
        : m_app(std::move(app))
        , m_trace(std::move(trace))
        , m_links(std::move(links))
    {
    }

    void send_message(std::string event, Json data) override
    {
        if (m_links.messages)
            m_links.messages->send(EngineMessage { std::move(event), std::move(data), http::new_trace(m_trace) });
    }

    BackendResult request(std::string_view method, std::string_view path,
        std::optional<std::chrono::milliseconds> timeout, std::stop_token stop) override
    {
        return send(method, path, nullptr, timeout, std::move(stop));
    }

    BackendResult request_with_body(std::string_view method, std::string_view path, RequestBody body,
        std::optional<std::chrono::milliseconds> timeout) override
    {
        return send(method, path, &body, timeout, {});
    }

private:
    BackendResult send(std::string_view method, std::string_view path, RequestBody const* body,
        std::optional<std::chrono::milliseconds> timeout, std::stop_token stop)
    {
        std::string const name = fmt::format("{} {}", method, path);
        std::string const url = fmt::format("{}/api/v1/{}", http::backend()->base_url, path);
        auto client = http::client(m_app, timeout ? http::TimeoutKey(*timeout) : std::nullopt);
        if (!client)
            return std::unexpected(BackendError::failure(client.error().message));

        for (int attempt = 1;; ++attempt) {
            std::optional<std::string> token = m_links.sign_in ? m_links.sign_in->access_token() : std::nullopt;
            if (!token)
                return std::unexpected(BackendError::not_signed_in());
            http::Request request;
            request.method = std::string(method);
            request.url = url;
            request.set_header("Authorization", fmt::format("Bearer {}", *token));
            if (body) {
                if (has_control_character(body->content_type))
                    return std::unexpected(BackendError::invalid_request("the content type holds a control character"));
                request.set_header("Content-Type", body->content_type);
                // Each attempt streams the payload anew; a priority body counts from here.
                request.body_source
                    = std::make_shared<backend::BodyStream>(body->bytes, body->priority, *m_links.priority);
            }
            request.stop = stop;
            http::TraceContext const trace = http::new_trace(request, m_trace);

            http::SendFailure failure;
            auto response = client->send(request, failure);
            // Dropped before its last chunk (the send failed), a priority body stops counting here.
            request.body_source.reset();
            if (!response) {
                // A stopped request failed on purpose: nothing to retry or report.
                if (stop.stop_requested())
                    return std::unexpected(BackendError::failure(response.error().message));
                if (attempt == 1 && failure.cause == http::SendFailure::Cause::Connect) {
                    LOG_WARNING(log_target, "Connecting to the backend failed, trying once more: {} {}",
                        response.error().message, trace.text());
                    wait_before_retry(stop);
                    continue;
                }
                http::log_path_failed(path, response.error(), trace);
                if (failure.cause == http::SendFailure::Cause::Build)
                    return std::unexpected(BackendError::invalid_request(response.error().message));
                return std::unexpected(BackendError::failure(response.error().message));
            }
            if (response->status >= 400 && response->status <= 599) {
                LOG_DEBUG(log_target, "{} returned {} {}", name, http::status_text(response->status), trace.text());
                if (response->status == 401 && m_links.sign_in)
                    m_links.sign_in->spawn_refresh();
            }
            return BackendResponse {
                .status = static_cast<std::uint16_t>(response->status),
                .body = std::move(response->body),
                .trace = trace,
            };
        }
    }

    // The retry's delay, cut short by a stop (the retry then ends before it sends).
    void wait_before_retry(std::stop_token const& stop) const
    {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, m_links.connect_retry_delay, [] { return false; });
    }

    AppHandle const m_app;
    http::TraceContext const m_trace;
    BackendLinks const m_links;
};

} // namespace

BackendError BackendError::not_signed_in()
{
    return BackendError { Kind::NotSignedIn, "Not logged in" };
}

BackendError BackendError::failure(std::string text)
{
    return BackendError { Kind::Failure, std::move(text) };
}

BackendError BackendError::invalid_request(std::string text)
{
    return BackendError { Kind::InvalidRequest, std::move(text) };
}

void PriorityUploads::begin()
{
    {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    m_changed.notify_all();
}

void PriorityUploads::end()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_count > 0)
            --m_count;
    }
    m_changed.notify_all();
}

std::uint32_t PriorityUploads::count() const
{
    std::lock_guard lock(m_mutex);
    return m_count;
}

void PriorityUploads::wait_until_none(std::chrono::nanoseconds max) const
{
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, max, [this] { return m_count == 0; });
}

PriorityUploads& PriorityUploads::process()
{
    static PriorityUploads uploads;
    return uploads;
}

std::shared_ptr<MessageSink> session_message_sink(AppHandle app)
{
    return std::make_shared<SessionMessageSink>(std::move(app));
}

std::shared_ptr<ExecutionBackend> make_execution_backend(AppHandle app, http::TraceContext trace, BackendLinks links)
{
    return std::make_shared<HttpExecutionBackend>(std::move(app), std::move(trace), std::move(links));
}

} // namespace larkspire::rpa

namespace larkspire::rpa::backend {

BodyStream::BodyStream(std::string_view payload, bool priority, PriorityUploads& uploads)
    : m_payload(payload)
    , m_priority(priority)
    , m_uploads(uploads)
{
    if (m_priority && !m_payload.empty()) {
        m_uploads.begin();
        m_counted = true;
    }
}

BodyStream::~BodyStream()
{
    stop_counting();
}

void BodyStream::stop_counting()
{
    if (std::exchange(m_counted, false))
        m_uploads.end();
}

Result<std::size_t> BodyStream::read(std::span<char> buffer)
{
    std::size_t const length = std::min({ buffer.size(), body_chunk_bytes, m_payload.size() - m_offset });
    if (length == 0)
        return 0;
    if (!m_priority)
        m_uploads.wait_until_none();
    std::memcpy(buffer.data(), m_payload.data() + m_offset, length);
    m_offset += length;
    if (m_offset == m_payload.size())
        stop_counting();
    return length;
}

bool BodyStream::rewind()
{
    m_offset = 0;
    if (m_priority && !m_payload.empty() && !m_counted) {
        m_uploads.begin();
        m_counted = true;
    }
    return true;
}

std::string path_segment(std::string_view text)
{
    if (text == "." || text == "..")
        return text == "." ? "%2E" : "%2E%2E";
    return percent_encode(text);
}

api::HostResult<Json> parse_json(std::string_view body)
{
    auto value = json::parse(body);
    if (!value)
        return api::internal_error(fmt::format("invalid JSON: {}", value.error().message));
    return std::move(*value);
}

} // namespace larkspire::rpa::backend
