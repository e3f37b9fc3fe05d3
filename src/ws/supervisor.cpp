#include "ws/supervisor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <source_location>
#include <type_traits>

#include <fmt/format.h>

#include "base/random.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "platform/platform_word.h"

namespace larkspire::ws {

namespace {

constexpr std::string_view target = "larkspire_app_lib::ws::supervisor";

template <typename... Handlers> struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

} // namespace

std::chrono::nanoseconds backoff_delay(std::chrono::seconds outage, std::uint32_t r)
{
    using std::chrono::seconds;
    auto const [base, spread] = outage < seconds(120) ? std::pair(5.0, 1.0)
        : outage < seconds(1200)                      ? std::pair(10.0, 5.0)
                                                      : std::pair(30.0, 5.0);
    std::chrono::duration<double> const delay(base + spread * static_cast<double>(r) / 4294967295.0);
    return std::chrono::round<std::chrono::nanoseconds>(delay);
}

std::optional<std::uint32_t> SecureRandom::next()
{
    std::array<std::byte, 4> bytes {};
    random_bytes(bytes);
    std::uint32_t value = 0;
    for (std::byte byte : bytes)
        value = (value << 8) | std::to_integer<std::uint32_t>(byte);
    return value;
}

Supervisor::Supervisor(SupervisorParts parts, SupervisorStart start, Instant at)
    : m_parts(parts)
    , m_version(std::move(start.version))
    , m_last_frame_at(at.steady)
    , m_outage_started_at(at.steady)
    , m_next_websocket_attempt_at(at.steady)
    , m_fallback_due_at(start.last_fallback ? at.steady : at.steady + fallback_delay)
    , m_last_fallback(start.last_fallback)
    , m_account { .open = true, .account = std::move(start.account) }
{
    for (auto& message : start.unconfirmed) {
        message.next_send_at = at.steady;
        m_queue.restore(std::move(message));
    }
}

Effects Supervisor::on_tick(Instant now)
{
    m_effects.clear();
    tick(now);
    return std::move(m_effects);
}

Effects Supervisor::on_command(SessionCommand command, Instant now)
{
    m_effects.clear();
    std::visit(Overloaded {
                   [&](command::Send& send) {
                       enqueue(std::move(send.event), std::move(send.data), send.trace, now.steady);
                       if (m_state == SessionState::WebSocket)
                           flush_queue(now.steady);
                   },
                   [&](command::Reconnect&) {
                       reconnect_now(now.steady);
                       tick(now);
                   },
                   [&](command::LogOut&) { log_out(now.steady); },
                   // The task carries out each command's effects before it takes the next one.
                   [&](command::Flush& flush) {
                       if (flush.done)
                           flush.done->set_value();
                   },
               },
        command);
    return std::move(m_effects);
}

Effects Supervisor::on_event(SupervisorEvent event, Instant now)
{
    m_effects.clear();
    auto const at = now.steady;
    bool const current_attempt = std::visit(
        [&](auto const& reported) {
            if constexpr (requires { reported.attempt; })
                return reported.attempt == m_websocket_attempt;
            else
                return reported.generation == m_fallback_generation;
        },
        event);
    // A stale report is dropped with what it carries; a stale writer closes its connection so.
    if (!current_attempt)
        return {};
    std::visit(Overloaded {
                   [&](event::WebSocketOpened& opened) { on_opened(std::move(opened), at); },
                   [&](event::WebSocketFailed& failed) { on_failed(failed, at); },
                   [&](event::WebSocketText& text) { on_text(std::move(text), at); },
                   [&](event::WebSocketClosed&) { on_websocket_closed(at); },
                   [&](event::PollFinished& finished) { on_poll_finished(std::move(finished), at); },
                   [&](event::PollDue&) { start_http_poll(); },
                   [&](event::SendFinished& finished) { on_send_finished(std::move(finished), at); },
               },
        event);
    return std::move(m_effects);
}

void Supervisor::tick(Instant now)
{
    auto const previous = std::exchange(m_last_tick, now);
    bool slept = false;
    std::chrono::nanoseconds slept_for {};
    if (previous) {
        std::chrono::nanoseconds const wall_passed = now.wall - previous->wall;
        std::chrono::nanoseconds const steady_passed = now.steady - previous->steady;
        if (wall_passed >= std::chrono::nanoseconds::zero() && wall_passed >= steady_passed) {
            slept_for = wall_passed - steady_passed;
            slept = slept_for > sleep_limit;
        }
    }
    // Signed out: no attempts, no fallback, no heartbeats, no sends.
    if (!m_parts.sign_in.has_token())
        return;
    if (slept) {
        LOG_INFO(target, "The computer slept for {} s, reconnecting",
            std::chrono::duration_cast<std::chrono::seconds>(slept_for).count());
        reconnect_now(now.steady);
    }

    bool const websocket_in_use = m_state == SessionState::WebSocketOpen || m_state == SessionState::WebSocket;
    if (!websocket_in_use && !m_websocket_task && now.steady >= m_next_websocket_attempt_at) {
        set_backoff(now.steady);
        ++m_websocket_attempt;
        m_effects.push_back(effect::StartWebSocket { m_websocket_attempt });
        m_websocket_task = true;
    }

    if (m_state == SessionState::Disconnected) {
        if (now.steady < m_fallback_due_at)
            return;
        LOG_INFO(target, "Using the HTTP fallback");
        set_last_fallback(true);
        ++m_fallback_generation;
        m_send_in_flight = false;
        m_state = SessionState::HttpFallback;
        m_poll_failures = 0;
        start_http_poll();
        subscribe(now.steady);
    }

    if (m_state == SessionState::HttpFallback || m_state == SessionState::HttpFallbackReady) {
        if (m_send_in_flight)
            return;
        // Several messages share one body, which the backend takes up to its message limit.
        auto due = m_queue.take_due(now.steady, only_subscription(), m_account, max_message_data_bytes);
        if (due.empty() && m_pending_ack_ids.empty())
            return;
        m_send_in_flight = true;
        m_effects.push_back(effect::StartSend { m_fallback_generation, std::move(due), m_pending_ack_ids });
        return;
    }

    if (now.steady - m_last_frame_at > silence_limit) {
        // The limit, not the silence measured.
        LOG_WARNING(target, "No frame from the backend for {}s, reconnecting", silence_limit.count());
        abort_websocket(now.steady);
        return;
    }
    if (m_state == SessionState::WebSocket
        && (!m_last_heartbeat_at || now.steady - *m_last_heartbeat_at >= heartbeat_interval)) {
        send_frame(HeartbeatFrame {});
        m_last_heartbeat_at = now.steady;
    }
    flush_queue(now.steady);
}

void Supervisor::abort_websocket(SteadyTime now)
{
    if (m_websocket_task)
        m_effects.push_back(effect::AbortWebSocket { m_websocket_attempt });
    m_websocket_task = false;
    ++m_websocket_attempt;
    on_websocket_closed(now);
}

void Supervisor::reconnect_now(SteadyTime now)
{
    if (m_websocket_task)
        abort_websocket(now);
    // Overrides the back-off that the abort set.
    m_next_websocket_attempt_at = now;
    m_fallback_due_at = fallback_due_from(now);
}

void Supervisor::on_websocket_closed(SteadyTime now)
{
    // The task ends by itself; without a writer its connection closes.
    m_websocket_task = false;
    m_frame_writer.reset();
    if (m_state == SessionState::WebSocketOpen || m_state == SessionState::WebSocket) {
        LOG_INFO(target, "WebSocket closed");
        m_outage_started_at = now;
        m_state = SessionState::Disconnected;
        connection_lost();
    }
    set_backoff(now);
    m_fallback_due_at = fallback_due_from(now);
}

void Supervisor::set_backoff(SteadyTime now)
{
    auto const outage = now < m_outage_started_at ? std::chrono::seconds::zero()
                                                  : std::chrono::floor<std::chrono::seconds>(now - m_outage_started_at);
    m_next_websocket_attempt_at = now + backoff_delay(outage, m_parts.random.next().value_or(0));
}

SteadyTime Supervisor::fallback_due_from(SteadyTime now) const
{
    return m_last_fallback ? now : now + fallback_delay;
}

void Supervisor::set_last_fallback(bool value)
{
    if (m_last_fallback == value)
        return;
    m_last_fallback = value;
    m_effects.push_back(effect::SetLastFallback { value });
}

void Supervisor::start_http_poll()
{
    m_effects.push_back(effect::StartPoll { m_fallback_generation, m_pending_ack_ids });
}

void Supervisor::connection_lost()
{
    if (mark_disconnected(m_parts.connected))
        m_effects.push_back(effect::UpdateMenu {});
}

void Supervisor::log_out(SteadyTime now)
{
    if (m_websocket_task)
        abort_websocket(now);
    ++m_fallback_generation;
    m_send_in_flight = false;
    if (m_state == SessionState::HttpFallback || m_state == SessionState::HttpFallbackReady)
        m_state = SessionState::Disconnected;
    m_pending_ack_ids.clear();
    m_subscribe_id.reset();
    connection_lost();
    // The queue is kept, but its messages wait until a subscription names the account again.
    m_account.open = false;
}

void Supervisor::on_opened(event::WebSocketOpened opened, SteadyTime now)
{
    LOG_INFO(target, "WebSocket open");
    m_frame_writer = std::move(opened.writer);
    set_last_fallback(false);
    ++m_fallback_generation; // Results of running HTTP tasks become stale.
    m_send_in_flight = false;
    m_state = SessionState::WebSocketOpen;
    m_last_frame_at = now;
    m_last_heartbeat_at.reset();
    subscribe(now);
}

void Supervisor::on_failed(event::WebSocketFailed const& failed, SteadyTime now)
{
    if (failed.unauthorized) {
        if (m_last_refresh_at && (now < *m_last_refresh_at || now - *m_last_refresh_at < refresh_interval)) {
            logs::log_throttled(logs::sites::supervisor_warnings, std::source_location::current(),
                "The backend rejects the WebSocket with a new token");
        } else {
            m_last_refresh_at = now;
            m_effects.push_back(effect::RefreshToken {});
        }
    } else {
        m_effects.push_back(effect::LookUpProxy {});
    }
    on_websocket_closed(now);
}

void Supervisor::on_text(event::WebSocketText text, SteadyTime now)
{
    // Any text is a sign of life, JSON or not.
    m_last_frame_at = now;
    auto batch = parse_websocket_text(text.text);
    if (!batch) {
        LOG_WARNING(target, "Skipped a frame that isn't JSON: {}", batch.error().message);
        return;
    }
    handle_frames(std::move(*batch), websocket_label(text.text.size()), now);
}

void Supervisor::remove_delivered_acks(std::vector<std::string> const& carried)
{
    std::erase_if(m_pending_ack_ids,
        [&](std::string const& id) { return std::find(carried.begin(), carried.end(), id) != carried.end(); });
}

void Supervisor::on_poll_finished(event::PollFinished finished, SteadyTime now)
{
    if (finished.outcome) {
        remove_delivered_acks(finished.ack_ids);
        m_poll_failures = 0;
        // Failed polls may have cleared the flag.
        if (m_state == SessionState::HttpFallbackReady)
            report_connected();
        handle_frames(std::move(*finished.outcome), "HTTP poll", now);
        start_http_poll();
        return;
    }
    on_fallback_error(finished.outcome.error(), "poll", logs::sites::supervisor_poll);
    ++m_poll_failures;
    if (m_poll_failures >= 3)
        connection_lost();
    auto const delay = std::chrono::seconds(std::min<std::uint64_t>(5ULL * m_poll_failures, 30));
    m_effects.push_back(effect::StartPollTimer { m_fallback_generation, delay });
}

void Supervisor::on_send_finished(event::SendFinished finished, SteadyTime now)
{
    m_send_in_flight = false;
    if (finished.outcome) {
        remove_delivered_acks(finished.ack_ids);
        handle_frames(std::move(*finished.outcome), "HTTP send", now);
        return;
    }
    // Failed sends are not counted: their messages are due again 5 s after they were taken.
    on_fallback_error(finished.outcome.error(), "send", logs::sites::supervisor_send);
}

void Supervisor::on_fallback_error(FallbackError const& error, std::string_view request, logs::LogThrottle& site)
{
    if (auto const* failed = std::get_if<FallbackFailed>(&error)) {
        logs::log_throttled(
            site, std::source_location::current(), fmt::format("HTTP fallback {} failed: {}", request, failed->text));
    } else {
        m_effects.push_back(effect::RefreshToken {});
    }
}

// ---- The queue ---------------------------------------------------------------------------------------------

bool Supervisor::only_subscription() const
{
    return m_state == SessionState::WebSocketOpen || m_state == SessionState::HttpFallback;
}

void Supervisor::enqueue(std::string event, Json data, http::TraceContext const& trace, SteadyTime now)
{
    bool const is_completion = event == completion_event;
    // The backend would refuse it on every resend, and the messages behind it with it.
    if (is_completion) {
        fit_completion(data);
    } else if (auto const bytes = data_bytes(data); bytes > max_message_data_bytes) {
        LOG_ERROR(target, "Dropped the message {} of {} bytes: the backend takes at most {}", event, bytes,
            max_message_data_bytes);
        return;
    }
    m_queue.enqueue(std::move(event), std::move(data), trace, now, m_account.account);
    save_unconfirmed_if(is_completion);
}

void Supervisor::flush_queue(SteadyTime now)
{
    // Without a writer nothing goes out, but the messages are due again later all the same.
    for (auto const& message : m_queue.take_due(now, only_subscription(), m_account))
        send_frame(message.frame());
}

void Supervisor::subscribe(SteadyTime now)
{
    m_queue.remove_event(subscribe_event);
    m_subscribe_id = m_queue.enqueue(
        std::string(subscribe_event), subscription_data(), http::TraceContext::create(), now, std::nullopt);
    if (m_state == SessionState::WebSocketOpen || m_state == SessionState::WebSocket)
        flush_queue(now);
}

Json Supervisor::subscription_data()
{
    Json data = Json::object();
    data["OS"] = platform::platform_word_upper;
    data["architecture"] = platform::platform_word;
    if (m_parts.scale_factors != nullptr) {
        auto factors = m_parts.scale_factors->scale_factors();
        if (factors) {
            Json list = Json::array();
            for (double factor : *factors)
                list.push_back(std::isfinite(factor) ? Json(factor) : Json(nullptr));
            data["scaling_factor"] = std::move(list);
        } else {
            LOG_WARNING(target, "No scaling factors: {}", factors.error().message);
        }
    }
    data["scriptLanguage"] = "javascript";
    data["version"] = m_version;
    return data;
}

void Supervisor::acknowledge(std::string const& id)
{
    if (m_state == SessionState::WebSocketOpen || m_state == SessionState::WebSocket) {
        send_frame(AckFrame { id });
        return;
    }
    // Over the HTTP fallback acknowledgements ride on the next request.
    if (std::find(m_pending_ack_ids.begin(), m_pending_ack_ids.end(), id) == m_pending_ack_ids.end())
        m_pending_ack_ids.push_back(id);
}

void Supervisor::send_frame(ClientFrame const& frame)
{
    // A closed channel drops the text: a message stays queued and goes again later.
    if (m_frame_writer)
        m_effects.push_back(effect::Write { *m_frame_writer, write_frame(frame) });
}

void Supervisor::save_unconfirmed_if(bool changed, std::vector<std::string> confirmed)
{
    if (!changed)
        return;
    effect::SaveUnconfirmed save { .messages = {}, .confirmed = std::move(confirmed) };
    for (auto const& message : m_queue.messages()) {
        if (message.event == completion_event)
            save.messages.push_back(message);
    }
    m_effects.push_back(std::move(save));
}

} // namespace larkspire::ws
