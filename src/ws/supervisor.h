// The connection supervisor's decisions: a state machine that keeps the link with the backend over a WebSocket or
// the HTTP fallback. It is given the time, the commands of the rest of the agent and the reports of the transport
// tasks, and answers with the effects that its caller carries out in order (start or abort a WebSocket attempt,
// write a text on the open WebSocket, start a poll, a send or the poll-retry timer, refresh the token, look up the
// proxy, rebuild the menus, write a setting or a file). It holds the writer that an opened WebSocket's report
// handed over and closes the connection by dropping it. It logs its own lines.
//
// One owner drives it from one task: it has no lock. The connected flag is the only state other threads see.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "http/trace.h"
#include "logs/throttle.h"
#include "settings/settings.h"
#include "ws/channel.h"
#include "ws/client.h"
#include "ws/neighbours.h"
#include "ws/protocol.h"
#include "ws/queue.h"
#include "ws/session.h"
#include "ws/supervisor_event.h"

namespace larkspire::ws {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::seconds tick_interval { 1 };
inline constexpr std::chrono::seconds fallback_delay { 1 };
inline constexpr std::chrono::seconds silence_limit { 60 };
inline constexpr std::chrono::seconds sleep_limit { 10 };
inline constexpr std::chrono::seconds heartbeat_interval { 20 };
inline constexpr std::chrono::seconds refresh_interval { 60 };
inline constexpr std::chrono::seconds slow_handling_limit { 1 };

enum class SessionState : std::uint8_t {
    Disconnected = 0,      // No transport in use.
    WebSocketOpen = 1,     // A WebSocket is open; the subscription is not answered yet.
    WebSocket = 2,         // A WebSocket is open and the subscription answered.
    HttpFallback = 3,      // The HTTP fallback is in use; the subscription is not answered yet.
    HttpFallbackReady = 4, // The HTTP fallback is in use and the subscription answered.
};

// A moment on both clocks.
struct Instant {
    SteadyTime steady;
    std::chrono::system_clock::time_point wall;
};

// The wait before the next WebSocket attempt after an outage of `outage`: base 5 s and spread 1 s below 120 s,
// 10 s and 5 s below 1200 s, 30 s and 5 s from then on; base + spread × r / 4294967295.
std::chrono::nanoseconds backoff_delay(std::chrono::seconds outage, std::uint32_t r);

// A 32-bit number from the system's secure random source; none when the source fails.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::optional<std::uint32_t> next() = 0;
};
class SecureRandom final : public RandomSource {
public:
    std::optional<std::uint32_t> next() override;
};

namespace effect {

// Start WebSocket task number `attempt` (ws::connect_websocket); its reports carry the number.
struct StartWebSocket {
    std::uint64_t attempt;
};
// Abort the task of that attempt: it stops at its wait without a further report, dropping its socket.
struct AbortWebSocket {
    std::uint64_t attempt;
};
// Push the text onto the writer of an open WebSocket (one Text message). The copy of the writer keeps the channel
// open until the text is pushed, so that a close asked for later comes after it.
struct Write {
    Sender<std::string> writer;
    std::string text;
};
// Start an HTTP fallback poll carrying these acknowledgements.
struct StartPoll {
    std::uint64_t generation;
    std::vector<std::string> ack_ids;
};
// Start an HTTP fallback send with these messages and acknowledgements.
struct StartSend {
    std::uint64_t generation;
    std::vector<DueMessage> messages;
    std::vector<std::string> ack_ids;
};
// Report PollDue with this generation after the delay.
struct StartPollTimer {
    std::uint64_t generation;
    std::chrono::steady_clock::duration delay;
};
// auth::spawn_refresh with the trace, if any.
struct RefreshToken {
    std::optional<http::TraceContext> trace;
};
// proxy::spawn_lookup "after a failed connection".
struct LookUpProxy { };
// menu::update_menu: the connected flag changed.
struct UpdateMenu { };
// The connection came up: announce_connection (menus, proxy lookup forgotten, sign-in retried, updater told).
struct AnnounceConnection { };
// settings::set_bool of wsLastFallback (only when it changes).
struct SetLastFallback {
    bool value;
};
// settings::save_identity.
struct SaveIdentity {
    settings::Identity identity;
};
// The completions that wait for their reply, to be kept until the next start (CompletionStore::save): the
// whole set, each time it changes. The executions of the kept ones, and those whose completion the backend
// confirmed, need no record of their own any more (running_executions.h): a confirmed one is forgotten even
// when the set can't be kept.
struct SaveUnconfirmed {
    std::vector<OutgoingMessage> messages;
    std::vector<std::string> confirmed {}; // Execution ids.
};

} // namespace effect

using Effect = std::variant<effect::StartWebSocket, effect::AbortWebSocket, effect::Write, effect::StartPoll,
    effect::StartSend, effect::StartPollTimer, effect::RefreshToken, effect::LookUpProxy, effect::UpdateMenu,
    effect::AnnounceConnection, effect::SetLastFallback, effect::SaveIdentity, effect::SaveUnconfirmed>;
using Effects = std::vector<Effect>;

// What the supervisor uses; everything is borrowed and outlives it.
struct SupervisorParts {
    std::atomic<bool>& connected; // SessionHandle's.
    SignInState const& sign_in;
    EventSinks& sinks;
    ScaleFactorSource* scale_factors; // None: the subscription says nothing of the monitors.
    RandomSource& random;
    Clock const& clock; // Times the handling of each backend event.
};

struct SupervisorStart {
    std::string version {};            // The application's, in the subscription.
    bool last_fallback = false;        // wsLastFallback.
    std::optional<Account> account {}; // The stored identity's.
    // Completions of an earlier run that still wait for their reply, with their ids, traces and accounts.
    std::vector<OutgoingMessage> unconfirmed {};
};

class Supervisor {
public:
    Supervisor(SupervisorParts, SupervisorStart, Instant start);
    Supervisor(Supervisor const&) = delete;
    Supervisor& operator=(Supervisor const&) = delete;

    // The 1 s ticker; the first tick comes at once.
    Effects on_tick(Instant now);
    Effects on_command(SessionCommand, Instant now);
    Effects on_event(SupervisorEvent, Instant now);

    SessionState state() const { return m_state; }
    OutgoingQueue const& queue() const { return m_queue; }
    std::vector<std::string> const& pending_ack_ids() const { return m_pending_ack_ids; }
    std::optional<std::string> const& subscribe_id() const { return m_subscribe_id; }
    std::uint64_t websocket_attempt() const { return m_websocket_attempt; }
    bool websocket_task_running() const { return m_websocket_task; }
    bool has_writer() const { return m_frame_writer.has_value(); }
    std::uint64_t fallback_generation() const { return m_fallback_generation; }
    std::uint32_t poll_failures() const { return m_poll_failures; }
    bool send_in_flight() const { return m_send_in_flight; }
    SteadyTime next_websocket_attempt_at() const { return m_next_websocket_attempt_at; }
    SteadyTime fallback_due_at() const { return m_fallback_due_at; }

private:
    void tick(Instant now);
    void reconnect_now(SteadyTime now);
    void on_websocket_closed(SteadyTime now);
    void abort_websocket(SteadyTime now);
    void set_backoff(SteadyTime now);
    SteadyTime fallback_due_from(SteadyTime now) const;
    void set_last_fallback(bool);
    void start_http_poll();
    void connection_lost();
    void log_out(SteadyTime now);

    void on_opened(event::WebSocketOpened, SteadyTime now);
    void on_failed(event::WebSocketFailed const&, SteadyTime now);
    void on_text(event::WebSocketText, SteadyTime now);
    void on_poll_finished(event::PollFinished, SteadyTime now);
    void on_send_finished(event::SendFinished, SteadyTime now);
    void on_fallback_error(FallbackError const&, std::string_view request, logs::LogThrottle& site);
    void remove_delivered_acks(std::vector<std::string> const& carried);

    // The queue (queue.cpp's rules).
    void enqueue(std::string event, Json data, http::TraceContext const& trace, SteadyTime now);
    void flush_queue(SteadyTime now);
    void subscribe(SteadyTime now);
    Json subscription_data();
    void acknowledge(std::string const& id);
    void send_frame(ClientFrame const&);
    bool only_subscription() const;
    void save_unconfirmed_if(bool changed, std::vector<std::string> confirmed = {});

    // Frame handling (client.cpp).
    void handle_frames(FrameBatch batch, std::string_view label, SteadyTime now);
    void handle_message(ServerMessage message, http::TraceContext const& context);
    void dispatch(ServerMessage& message, http::TraceContext const& context);
    void handle_reply(ServerReply reply, SteadyTime now);
    void handle_subscribe_reply(Json data, SteadyTime now);
    void settle_account(Account const&);
    void report_connected();

    SupervisorParts m_parts;
    std::string m_version;
    Effects m_effects; // Of the call under way.

    OutgoingQueue m_queue;
    std::vector<std::string> m_pending_ack_ids;
    SeenIds m_seen_ids;
    std::optional<std::string> m_subscribe_id;
    SteadyTime m_last_frame_at;
    SteadyTime m_outage_started_at;
    SteadyTime m_next_websocket_attempt_at;
    SteadyTime m_fallback_due_at;
    std::optional<SteadyTime> m_last_heartbeat_at;
    std::optional<Instant> m_last_tick;
    std::optional<SteadyTime> m_last_refresh_at;
    std::uint64_t m_websocket_attempt = 0;
    bool m_websocket_task = false; // A WebSocket task of the current attempt runs.
    std::optional<Sender<std::string>> m_frame_writer;
    std::uint64_t m_fallback_generation = 0;
    std::uint32_t m_poll_failures = 0;
    bool m_send_in_flight = false;
    SessionState m_state = SessionState::Disconnected;
    bool m_last_fallback; // What wsLastFallback holds: this is its only writer.
    AccountGate m_account;
};

} // namespace larkspire::ws
