#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "supervisor_fixture.h"

namespace larkspire::ws::test {
namespace {

std::vector<std::string> tags_of(std::vector<std::string> const& texts)
{
    std::vector<std::string> tags;
    for (auto const& frame : values_of(texts))
        tags.push_back(frame.value("t", "?") + (frame.contains("event") ? " " + frame.value("event", "") : ""));
    return tags;
}

std::size_t subscriptions_in(OutgoingQueue const& queue)
{
    auto const& messages = queue.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(),
        [](OutgoingMessage const& message) { return message.event == subscribe_event; }));
}

TEST(BackoffDelay, GrowsWithTheOutageAndSpreadsOverTheWholeRandomRange)
{
    struct Case {
        std::chrono::seconds outage;
        std::chrono::seconds base;
        std::chrono::seconds spread;
    };
    for (auto const& [outage, base, spread] : {
             Case { 0s, 5s, 1s },
             Case { 119s, 5s, 1s },
             Case { 120s, 10s, 5s },
             Case { 1199s, 10s, 5s },
             Case { 1200s, 30s, 5s },
             Case { 86400s, 30s, 5s },
         }) {
        SCOPED_TRACE(outage.count());
        EXPECT_EQ(backoff_delay(outage, 0), base);
        EXPECT_EQ(backoff_delay(outage, std::numeric_limits<std::uint32_t>::max()), base + spread);
        auto const middle = backoff_delay(outage, 1U << 31);
        auto const half = std::chrono::milliseconds(spread) / 2;
        EXPECT_GT(middle, base + half - 1ms);
        EXPECT_LT(middle, base + half + 1ms);
    }
}

TEST_F(SupervisorTest, TheBackoffCountsTheOutageFromTheLossAndFallsBackToTheBaseWhenRandomFails)
{
    start();
    connect_websocket();
    random.value = std::nullopt;
    auto const lost = steady();
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    EXPECT_EQ(supervisor->next_websocket_attempt_at(), lost + 5s);

    // Failed attempts during the outage keep its start.
    for (auto const& [at, delay] : { std::pair(5s, 5s), std::pair(200s, 10s), std::pair(1300s, 30s) }) {
        SCOPED_TRACE(at.count());
        m_clock.advance(lost + at - steady());
        auto const effects = tick();
        ASSERT_EQ(count_of<effect::StartWebSocket>(effects), 1U);
        EXPECT_EQ(supervisor->next_websocket_attempt_at(), steady() + delay);
        report(event::WebSocketFailed { supervisor->websocket_attempt(), false });
        EXPECT_EQ(supervisor->next_websocket_attempt_at(), steady() + delay);
    }
}

TEST_F(SupervisorTest, AFallbackUsedLastTimeStartsBesideTheFirstAttempt)
{
    start({ .last_fallback = true });
    auto const effects = tick();
    EXPECT_EQ(only<effect::StartWebSocket>(effects).attempt, 1U);
    EXPECT_EQ(only<effect::StartPoll>(effects).generation, 1U);
    auto const send = only<effect::StartSend>(effects);
    ASSERT_EQ(send.messages.size(), 1U);
    EXPECT_EQ(send.messages[0].event, subscribe_event);
    EXPECT_EQ(send.messages[0].id, supervisor->subscribe_id());
    EXPECT_EQ(count_of<effect::SetLastFallback>(effects), 0U);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallback);
    EXPECT_EQ(messages_containing("Using the HTTP fallback").size(), 1U);
}

TEST_F(SupervisorTest, OtherwiseTheFallbackWaitsASecondAndAWebSocketThatOpensLaterTakesOver)
{
    start();
    auto effects = tick();
    EXPECT_EQ(only<effect::StartWebSocket>(effects).attempt, 1U);
    EXPECT_EQ(effects.size(), 1U);
    EXPECT_TRUE(advance_and_tick(999ms).empty());
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);

    // Beside the attempt that is still connecting.
    effects = advance_and_tick(1ms);
    EXPECT_EQ(count_of<effect::StartWebSocket>(effects), 0U);
    EXPECT_EQ(only<effect::SetLastFallback>(effects).value, true);
    auto const poll = only<effect::StartPoll>(effects);
    auto const first_subscription = supervisor->subscribe_id();
    EXPECT_EQ(only<effect::StartSend>(effects).messages.at(0).id, first_subscription);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallback);

    auto [writer, receiver] = make_channel<std::string>();
    socket.emplace(std::move(receiver));
    effects = report(event::WebSocketOpened { 1, std::move(writer) });
    EXPECT_EQ(supervisor->state(), SessionState::WebSocketOpen);
    EXPECT_EQ(only<effect::SetLastFallback>(effects).value, false);
    EXPECT_FALSE(supervisor->send_in_flight());
    EXPECT_NE(supervisor->subscribe_id(), first_subscription);
    EXPECT_EQ(subscriptions_in(supervisor->queue()), 1U);
    auto const texts = sent();
    ASSERT_EQ(texts.size(), 1U);
    EXPECT_EQ(values_of(texts)[0].value("id", ""), supervisor->subscribe_id());

    // The HTTP tasks still on their way belong to the old period.
    Json const execution = { { "t", "msg" }, { "id", "m1" }, { "event", "rpaExec" } };
    EXPECT_TRUE(report(event::PollFinished { poll.generation, {}, std::vector<Json> { execution } }).empty());
    EXPECT_TRUE(report(event::SendFinished { poll.generation, {}, std::vector<Json> { execution } }).empty());
    EXPECT_TRUE(report(event::PollDue { poll.generation }).empty());
    EXPECT_TRUE(sinks.executions.empty());
    EXPECT_EQ(supervisor->state(), SessionState::WebSocketOpen);
}

TEST_F(SupervisorTest, ReportsOfAnAbandonedAttemptChangeNothingAndItsWriterIsDropped)
{
    start();
    tick();
    auto const effects = command(command::Reconnect {});
    EXPECT_EQ(only<effect::AbortWebSocket>(effects).attempt, 1U);
    EXPECT_EQ(only<effect::StartWebSocket>(effects).attempt, 3U);

    auto [writer, receiver] = make_channel<std::string>();
    EXPECT_TRUE(report(event::WebSocketOpened { 1, std::move(writer) }).empty());
    EXPECT_TRUE(receiver.is_closed());
    EXPECT_TRUE(report(event::WebSocketFailed { 2, true }).empty());
    EXPECT_TRUE(report(event::WebSocketText { 1, R"({"t":"msg","id":"m","event":"rpaIdle"})" }).empty());
    EXPECT_TRUE(report(event::WebSocketClosed { 1 }).empty());
    EXPECT_EQ(sinks.idles, 0);
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
    EXPECT_FALSE(supervisor->has_writer());
    EXPECT_TRUE(supervisor->websocket_task_running());
}

TEST_F(SupervisorTest, ASendOfAnEarlierFallbackPeriodLeavesTheCurrentSendInFlight)
{
    start();
    enter_fallback();
    auto const first_period = supervisor->fallback_generation();
    ASSERT_TRUE(supervisor->send_in_flight());
    open_websocket();
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    enter_fallback();
    ASSERT_TRUE(supervisor->send_in_flight());
    ASSERT_NE(supervisor->fallback_generation(), first_period);

    report(event::SendFinished { first_period, {}, std::vector<Json> {} });
    EXPECT_TRUE(supervisor->send_in_flight());
    report(event::SendFinished { supervisor->fallback_generation(), {}, std::vector<Json> {} });
    EXPECT_FALSE(supervisor->send_in_flight());
}

TEST_F(SupervisorTest, FailedPollsBackOffStepByStepAndTheThirdClearsTheConnection)
{
    start();
    connect_fallback();
    ASSERT_TRUE(connected);
    auto const period = supervisor->fallback_generation();

    std::vector<std::chrono::seconds> delays;
    std::vector<bool> still_connected;
    std::size_t menu_updates = 0;
    std::size_t refreshes = 0;
    for (int failure = 1; failure <= 7; ++failure) {
        FallbackError error = failure == 2 ? FallbackError(FallbackUnauthorized {}) : FallbackFailed { "boom" };
        auto const effects = report(event::PollFinished { period, { "ack" }, std::unexpected(error) });
        auto const timer = only<effect::StartPollTimer>(effects);
        EXPECT_EQ(timer.generation, period);
        delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(timer.delay));
        still_connected.push_back(connected);
        menu_updates += count_of<effect::UpdateMenu>(effects);
        refreshes += count_of<effect::RefreshToken>(effects);
        EXPECT_EQ(count_of<effect::StartPoll>(effects), 0U);
    }
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds> { 5s, 10s, 15s, 20s, 25s, 30s, 30s }));
    EXPECT_EQ(still_connected, (std::vector { true, true, false, false, false, false, false }));
    EXPECT_EQ(menu_updates, 1U);
    EXPECT_EQ(refreshes, 1U);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallbackReady);
    EXPECT_EQ(messages_containing("Disconnected from the backend").size(), 1U);
    // The third says that the others are hidden for an hour.
    EXPECT_EQ(messages_containing("HTTP fallback poll failed: boom").size(), 3U);

    EXPECT_EQ(only<effect::StartPoll>(report(event::PollDue { period })).generation, period);

    auto effects = poll_reply({});
    EXPECT_TRUE(connected);
    EXPECT_EQ(count_of<effect::AnnounceConnection>(effects), 1U);
    EXPECT_EQ(count_of<effect::StartPoll>(effects), 1U);
    effects = poll_reply({});
    EXPECT_EQ(count_of<effect::AnnounceConnection>(effects), 0U);
    EXPECT_EQ(messages_containing("Connected to the backend").size(), 2U);
    EXPECT_EQ(supervisor->poll_failures(), 0U);
}

TEST_F(SupervisorTest, SilenceOfExactlySixtySecondsKeepsTheWebSocketAndAnyMoreReconnects)
{
    start();
    connect_websocket();
    auto const attempt = supervisor->websocket_attempt();
    EXPECT_EQ(count_of<effect::AbortWebSocket>(advance_and_tick(60s)), 0U);
    EXPECT_EQ(supervisor->state(), SessionState::WebSocket);

    auto const effects = advance_and_tick(1ns);
    EXPECT_EQ(only<effect::AbortWebSocket>(effects).attempt, attempt);
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
    EXPECT_FALSE(connected);
    EXPECT_EQ(count_of<effect::UpdateMenu>(effects), 1U);
    EXPECT_FALSE(supervisor->has_writer());
    sent();
    EXPECT_TRUE(socket->is_closed());
    EXPECT_EQ(messages_containing("No frame from the backend for 60s, reconnecting").size(), 1U);
    EXPECT_EQ(messages_containing("WebSocket closed").size(), 1U);
    EXPECT_EQ(messages_containing("Disconnected from the backend").size(), 1U);
}

TEST_F(SupervisorTest, AnyTextIsASignOfLifeEvenWhenItIsNotJson)
{
    start();
    connect_websocket();
    m_clock.advance(59s);
    report(event::WebSocketText { supervisor->websocket_attempt(), "not json" });
    EXPECT_EQ(count_of<effect::AbortWebSocket>(advance_and_tick(59s)), 0U);
    EXPECT_EQ(messages_containing("Skipped a frame that isn't JSON: ").size(), 1U);
    EXPECT_EQ(supervisor->state(), SessionState::WebSocket);
}

TEST_F(SupervisorTest, ASleepOfExactlyTenSecondsIsIgnoredAndALongerOneReconnects)
{
    start();
    connect_websocket();
    tick();
    m_clock.advance(1s);
    m_clock.set_system_time(m_clock.system_now() + 10s);
    EXPECT_EQ(count_of<effect::AbortWebSocket>(tick()), 0U);
    EXPECT_EQ(supervisor->state(), SessionState::WebSocket);

    // A wall clock that goes back is no sleep.
    m_clock.advance(1s);
    m_clock.set_system_time(m_clock.system_now() - 1h);
    EXPECT_EQ(count_of<effect::AbortWebSocket>(tick()), 0U);

    auto const attempt = supervisor->websocket_attempt();
    m_clock.advance(1s);
    m_clock.set_system_time(m_clock.system_now() + 11s);
    auto const effects = tick();
    EXPECT_EQ(only<effect::AbortWebSocket>(effects).attempt, attempt);
    EXPECT_EQ(only<effect::StartWebSocket>(effects).attempt, attempt + 2);
    EXPECT_EQ(messages_containing("The computer slept for 11 s, reconnecting").size(), 1U);
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
}

TEST_F(SupervisorTest, RejectedUpgradesRefreshTheTokenAtMostOnceAMinute)
{
    start();
    std::size_t refreshes = 0;
    std::size_t lookups = 0;
    auto fail = [&](bool unauthorized) {
        auto const effects = tick();
        ASSERT_EQ(count_of<effect::StartWebSocket>(effects), 1U);
        auto const reported = report(event::WebSocketFailed { supervisor->websocket_attempt(), unauthorized });
        refreshes += count_of<effect::RefreshToken>(reported);
        lookups += count_of<effect::LookUpProxy>(reported);
        EXPECT_FALSE(supervisor->websocket_task_running());
    };
    fail(true);
    EXPECT_EQ(refreshes, 1U);
    m_clock.advance(30s);
    fail(true);
    EXPECT_EQ(refreshes, 1U);
    m_clock.advance(15s);
    fail(false);
    EXPECT_EQ(refreshes, 1U);
    EXPECT_EQ(lookups, 1U);
    m_clock.advance(16s); // 61 s after the refresh.
    fail(true);
    EXPECT_EQ(refreshes, 2U);
    EXPECT_EQ(lookups, 1U);
    EXPECT_EQ(messages_containing("The backend rejects the WebSocket with a new token").size(), 1U);
}

// The minute between refreshes is the rejected upgrade's alone: every fallback request refused as unauthorized
// (the transport gives 401 and 403 alike) starts a refresh, however soon after another, and a refused poll
// still counts as a failed poll.
TEST_F(SupervisorTest, EveryRejectedFallbackRequestRefreshesTheTokenWhileUpgradesDoOnceAMinute)
{
    start();
    connect_fallback();
    ASSERT_TRUE(supervisor->websocket_task_running());
    auto const period = supervisor->fallback_generation();
    poll_reply({ Json { { "t", "msg" }, { "id", "a1" }, { "event", "rpaIdle" } } });
    ASSERT_EQ(supervisor->pending_ack_ids(), (std::vector<std::string> { "a1" }));
    auto const t0 = steady();
    enum class Refused { Upgrade, Poll, Send };
    struct Row {
        std::chrono::seconds at; // Since the first row.
        Refused refused;
        bool refreshes;
    };
    std::size_t throttled = 0;
    for (auto const& [at, refused, refreshes] : {
             Row { 0s, Refused::Upgrade, true },
             Row { 1s, Refused::Poll, true },
             Row { 1s, Refused::Send, true },
             Row { 2s, Refused::Poll, true },
             Row { 5s, Refused::Upgrade, false }, // Back-off with r = 0: the next attempt 5 s after the last.
             Row { 5s, Refused::Send, true },
             Row { 10s, Refused::Upgrade, false },
             Row { 59s, Refused::Poll, true },
             Row { 60s, Refused::Upgrade, true }, // 60 s after the first refresh of the upgrades.
             Row { 60s, Refused::Send, true },
         }) {
        SCOPED_TRACE(fmt::format("{} s, {}", at.count(), static_cast<int>(refused)));
        m_clock.advance(t0 + at - steady());
        Effects effects;
        switch (refused) {
        case Refused::Upgrade:
            if (!supervisor->websocket_task_running()) {
                ASSERT_EQ(count_of<effect::StartWebSocket>(tick()), 1U);
            }
            effects = report(event::WebSocketFailed { supervisor->websocket_attempt(), true });
            throttled += refreshes ? 0 : 1;
            break;
        case Refused::Poll:
            effects = report(event::PollFinished { period, { "a1" }, std::unexpected(FallbackUnauthorized {}) });
            break;
        case Refused::Send:
            effects = report(event::SendFinished { period, { "a1" }, std::unexpected(FallbackUnauthorized {}) });
            break;
        }
        auto const refresh = all_of<effect::RefreshToken>(effects);
        ASSERT_EQ(refresh.size(), refreshes ? 1U : 0U);
        if (refreshes) {
            EXPECT_FALSE(refresh[0].trace);
        }
    }
    EXPECT_EQ(supervisor->poll_failures(), 3U);
    EXPECT_FALSE(connected);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallbackReady);
    EXPECT_EQ(supervisor->pending_ack_ids(), (std::vector<std::string> { "a1" }));
    EXPECT_EQ(messages_containing("The backend rejects the WebSocket with a new token").size(), throttled);
    EXPECT_TRUE(messages_containing("failed").empty());
}

TEST_F(SupervisorTest, HeartbeatsGoEveryTwentySecondsOnceSubscribed)
{
    start();
    open_websocket();
    sent();
    tick();
    EXPECT_TRUE(sent().empty()); // Not before the subscription's reply.
    answer_subscription(subscribe_reply_data(alice));
    sent();
    std::vector<int> beats;
    for (int second = 0; second <= 40; ++second) {
        tick();
        for (auto const& text : sent()) {
            if (text == R"({"t":"heartbeat"})")
                beats.push_back(second);
        }
        // Keep the link alive.
        report(event::WebSocketText { supervisor->websocket_attempt(), R"({"t":"heartbeat"})" });
        m_clock.advance(1s);
    }
    EXPECT_EQ(beats, (std::vector { 0, 20, 40 }));
}

TEST_F(SupervisorTest, ReconnectClosesAnOpenWebSocketButLeavesTheFallbackInUse)
{
    start();
    connect_websocket();
    auto const attempt = supervisor->websocket_attempt();
    auto effects = command(command::Reconnect {});
    EXPECT_EQ(only<effect::AbortWebSocket>(effects).attempt, attempt);
    EXPECT_EQ(only<effect::StartWebSocket>(effects).attempt, attempt + 2);
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
    EXPECT_EQ(supervisor->fallback_due_at(), steady() + 1s);
    EXPECT_EQ(messages_containing("WebSocket closed").size(), 1U);
    EXPECT_EQ(messages_containing("Disconnected from the backend").size(), 1U);

    report(event::WebSocketFailed { supervisor->websocket_attempt(), false });
    connect_fallback();
    advance_and_tick(5s); // A new attempt beside the fallback.
    ASSERT_TRUE(supervisor->websocket_task_running());
    effects = command(command::Reconnect {});
    EXPECT_EQ(count_of<effect::AbortWebSocket>(effects), 1U);
    EXPECT_EQ(count_of<effect::StartWebSocket>(effects), 1U);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallbackReady);
    EXPECT_TRUE(connected);
    EXPECT_EQ(messages_containing("WebSocket closed").size(), 1U);
}

TEST_F(SupervisorTest, LogOutKeepsTheQueueAndTheSeenIdsAndForgetsTheRest)
{
    start();
    connect_websocket();
    receive("seen-1", "rpaIdle");
    command(command::Send { http::TraceContext::create(), Json { { "n", 1 } }, "computerApp.progress" });
    auto const queued = supervisor->queue().messages().size();

    auto effects = command(command::LogOut {});
    EXPECT_EQ(count_of<effect::AbortWebSocket>(effects), 1U);
    EXPECT_EQ(count_of<effect::UpdateMenu>(effects), 1U);
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
    EXPECT_FALSE(connected);
    EXPECT_FALSE(supervisor->subscribe_id());
    EXPECT_EQ(supervisor->queue().messages().size(), queued);
    EXPECT_EQ(messages_containing("Disconnected from the backend").size(), 1U);

    // Signed out: the ticks do nothing, but messages are still queued.
    sign_in.signed_in = false;
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(advance_and_tick(10s).empty());
    command(command::Send { http::TraceContext::create(), nullptr, "computerApp.progress" });
    EXPECT_EQ(supervisor->queue().messages().size(), queued + 1);

    sign_in.signed_in = true;
    command(command::Reconnect {});
    connect_websocket();
    receive("seen-1", "rpaIdle");
    EXPECT_EQ(sinks.idles, 1);
    EXPECT_EQ(tags_of(sent()), (std::vector<std::string> { "ack" }));
}

TEST_F(SupervisorTest, LogOutInTheFallbackDropsItsAcknowledgementsAndMakesItsTasksStale)
{
    start();
    connect_fallback();
    poll_reply({ Json { { "t", "msg" }, { "id", "m1" }, { "event", "rpaIdle" } } });
    ASSERT_EQ(supervisor->pending_ack_ids(), std::vector<std::string> { "m1" });
    auto const period = supervisor->fallback_generation();

    command(command::LogOut {});
    EXPECT_TRUE(supervisor->pending_ack_ids().empty());
    EXPECT_EQ(supervisor->state(), SessionState::Disconnected);
    EXPECT_FALSE(connected);
    EXPECT_TRUE(report(event::PollFinished { period, {}, std::vector<Json> {} }).empty());
    EXPECT_TRUE(report(event::PollDue { period }).empty());
}

} // namespace
} // namespace larkspire::ws::test
