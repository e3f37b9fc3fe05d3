// The handling of the backend's frames and the outgoing queue, as the supervisor does them.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "supervisor_fixture.h"

namespace larkspire::ws::test {
namespace {

std::string const sender_trace = "0af7651916cd43dd8448eb211c80319c";
std::string const sender_span = "b7ad6b7169203331";

// The events of the message frames among the texts, in order.
std::vector<std::string> message_events(std::vector<std::string> const& texts)
{
    std::vector<std::string> events;
    for (auto const& value : values_of(texts)) {
        if (value.value("t", "") == "msg")
            events.push_back(value.value("event", ""));
    }
    return events;
}

class FrameHandling : public SupervisorTest { };

TEST_F(FrameHandling, AMessageSentAgainIsHandledOnceButAcknowledgedEachTime)
{
    start();
    connect_websocket();
    receive("m1", "rpaExec", Json { { "executionId", "e1" } });
    EXPECT_EQ(sent(), std::vector<std::string> { R"({"t":"ack","id":"m1"})" });
    receive("m1", "rpaExec", Json { { "executionId", "e1" } });
    EXPECT_EQ(sent(), std::vector<std::string> { R"({"t":"ack","id":"m1"})" });

    // Again in a poll reply of the fallback: acknowledged with the next request, not handled.
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    enter_fallback();
    poll_reply({ Json { { "t", "msg" }, { "id", "m1" }, { "event", "rpaExec" } },
        Json { { "t", "msg" }, { "id", "m1" }, { "event", "rpaExec" } } });
    EXPECT_EQ(sinks.executions.size(), 1U);
    EXPECT_EQ(supervisor->pending_ack_ids(), std::vector<std::string> { "m1" });
    EXPECT_EQ(messages_containing("Skipped repeated message m1 (rpaExec)").size(), 3U);
}

TEST_F(FrameHandling, TheMembersThatAnExecutionsTextRepeatedGoWithItToTheThread)
{
    start();
    connect_websocket();
    report(event::WebSocketText { supervisor->websocket_attempt(),
        R"({"t":"msg","id":"m1","event":"rpaExec","data":{"executionId":"a","executionId":"b"}})" });
    ASSERT_EQ(sinks.executions.size(), 1U);
    auto const& execution = sinks.executions.back();
    EXPECT_EQ(execution.request, (Json { { "executionId", "b" } }));
    EXPECT_TRUE(json::ReadContext(execution.duplicates).is_duplicate(execution.request, "executionId"));
}

TEST_F(FrameHandling, AnExecutionIsHandedOverWhateverItsIdAndAcknowledgedAfterwards)
{
    struct Case {
        Json data;
        std::string logged_id;
        bool thread_running;
    };
    start();
    connect_websocket();
    int number = 0;
    for (auto const& [data, logged_id, thread_running] : {
             Case { Json { { "executionId", "e7" } }, "e7", true },
             Case { Json { { "executionId", 5 } }, "(none)", true },
             Case { nullptr, "(none)", true },
             Case { Json::array({ "executionId" }), "(none)", false },
         }) {
        SCOPED_TRACE(json::dump(data));
        sinks.execution_thread_running = thread_running;
        auto const id = "m" + std::to_string(++number);
        receive(id, "rpaExec", data);
        ASSERT_EQ(sinks.executions.size(), static_cast<std::size_t>(number));
        EXPECT_EQ(sinks.executions.back().request, data);
        EXPECT_FALSE(sinks.executions.back().context.parent_span_id);
        EXPECT_EQ(sent(), std::vector<std::string> { R"({"t":"ack","id":")" + id + "\"}" });
        EXPECT_EQ(lines().back().at("message"),
            thread_running ? "Received RPA execution with id " + logged_id : "The RPA thread isn't started");
    }
    EXPECT_EQ(messages_containing("Received RPA execution with id (none)").size(), 3U);
    EXPECT_EQ(lines().back().at("loggerName"), "rpa");
    EXPECT_EQ(lines().back().at("level"), "ERROR");
}

TEST_F(FrameHandling, EachBackendEventReachesItsReceiverAndUnknownOnesAreStillAcknowledged)
{
    start();
    connect_websocket();
    std::string const ids = R"(","traceId":")" + sender_trace + R"(","spanId":")" + sender_span + "\"}";
    auto const deliver = [&](std::string const& id, std::string const& rest) {
        auto effects = report(
            event::WebSocketText { supervisor->websocket_attempt(), R"({"t":"msg","id":")" + id + R"(",)" + rest });
        EXPECT_EQ(sent(), std::vector<std::string> { R"({"t":"ack","id":")" + id + "\"}" }) << rest;
        return effects;
    };

    auto const forgotten = sinks.forgotten_updates; // The subscription reply had no update.
    deliver("u1", R"("event":"update","data":null})");
    EXPECT_EQ(sinks.forgotten_updates, forgotten + 1);
    deliver("u2", R"("event":"update","data":{"version":"3.0.0"}})");
    EXPECT_TRUE(sinks.announcements.empty());
    sinks.checks_running = true;
    deliver("u3", R"("event":"update","data":{"version":"3.0.1"},"traceId":")" + sender_trace + "\"}");
    ASSERT_EQ(sinks.announcements.size(), 1U);
    EXPECT_EQ(sinks.announcements[0].data, (Json { { "version", "3.0.1" } }));
    EXPECT_EQ(sinks.announcements[0].context.value_or(http::TraceContext {}).trace_id, sender_trace);
    EXPECT_EQ(messages_containing("The backend announced an update").size(), 2U);

    deliver("i1", R"("event":"rpaIdle"})");
    deliver("c1", R"("event":"cloudComputerTerminating"})");
    EXPECT_EQ(sinks.idles, 1);
    EXPECT_EQ(sinks.terminations, 1);

    auto const refresh = only<effect::RefreshToken>(deliver("a1", R"("event":"invalidAuth)" + ids));
    ASSERT_TRUE(refresh.trace);
    EXPECT_EQ(refresh.trace->trace_id, sender_trace);
    EXPECT_EQ(refresh.trace->parent_span_id, sender_span);
    EXPECT_EQ(messages_containing("The backend rejected the token").size(), 1U);

    deliver("x1", R"("event":"somethingNew","data":[1]})");
    EXPECT_EQ(messages_containing("Unknown event somethingNew").size(), 1U);
    EXPECT_EQ(lines().back().at("level"), "WARNING");
    EXPECT_TRUE(sinks.executions.empty());
}

TEST_F(FrameHandling, AHandlingThatTakesMoreThanASecondIsLogged)
{
    start();
    connect_websocket();
    sinks.execution_takes = 1s;
    receive("exact", "rpaExec");
    sinks.execution_takes = 1500ms;
    receive("slow", "rpaExec");
    EXPECT_TRUE(messages_containing("Handling event rpaExec exact").empty());
    EXPECT_EQ(messages_containing("took"),
        std::vector<std::string> { "Handling event rpaExec slow took 1.50 s, later messages waited" });
}

TEST_F(FrameHandling, TheSubscriptionReplyStoresTheIdentityAndPassesOnItsUpdate)
{
    start();
    open_websocket();
    sinks.checks_running = true;
    Json data = subscribe_reply_data(alice);
    data["update"] = { { "version", "3.0.0" } };
    data["unknown"] = true;
    auto const effects = answer_subscription(data);
    auto const saved = only<effect::SaveIdentity>(effects).identity;
    EXPECT_EQ(saved,
        (settings::Identity { .computer_id = "c1",
            .computer_name = "pc",
            .user_id = "alice",
            .user_name = std::nullopt,
            .organization_id = "org-1",
            .organization_name = "Org" }));
    ASSERT_EQ(sinks.announcements.size(), 1U);
    EXPECT_FALSE(sinks.announcements[0].context);
    EXPECT_EQ(count_of<effect::AnnounceConnection>(effects), 1U);
    EXPECT_TRUE(connected);
    EXPECT_EQ(supervisor->state(), SessionState::WebSocket);
    EXPECT_FALSE(supervisor->subscribe_id());
    EXPECT_EQ(messages_containing("Connected to the backend").size(), 1U);

    // The next subscription, after a reconnection, with null as its update.
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    open_websocket();
    data["update"] = nullptr;
    EXPECT_EQ(sinks.forgotten_updates, 0);
    answer_subscription(data);
    EXPECT_EQ(sinks.forgotten_updates, 1);
}

TEST_F(FrameHandling, AnUnreadableSubscriptionReplyStillCountsAsTheAnswer)
{
    start();
    enter_fallback();
    Json data = subscribe_reply_data(alice);
    data.erase("computerId");
    auto const effects
        = poll_reply({ Json { { "t", "reply" }, { "id", *supervisor->subscribe_id() }, { "data", data } } });
    EXPECT_EQ(messages_containing("Unexpected subscribe reply: missing field `computerId`").size(), 1U);
    EXPECT_EQ(supervisor->state(), SessionState::HttpFallbackReady);
    EXPECT_TRUE(connected);
    EXPECT_EQ(count_of<effect::AnnounceConnection>(effects), 1U);
    EXPECT_EQ(count_of<effect::SaveIdentity>(effects), 0U);
    EXPECT_EQ(sinks.forgotten_updates, 0);
    EXPECT_TRUE(sinks.announcements.empty());
}

TEST_F(FrameHandling, AReplyToAReplacedSubscriptionFindsNothing)
{
    start();
    open_websocket();
    auto const first = *supervisor->subscribe_id();
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    open_websocket();
    Json reply = { { "t", "reply" }, { "id", first }, { "data", subscribe_reply_data(alice) } };
    auto const effects = report(event::WebSocketText { supervisor->websocket_attempt(), json::dump(reply) });
    EXPECT_TRUE(effects.empty());
    EXPECT_EQ(supervisor->state(), SessionState::WebSocketOpen);
    EXPECT_FALSE(connected);
    EXPECT_NE(supervisor->subscribe_id(), first);
}

class QueueHandling : public SupervisorTest { };

TEST_F(QueueHandling, MessagesWaitForTheSubscriptionAndAreResentEveryFiveSecondsUntilTheirReply)
{
    start();
    auto const trace = http::TraceContext::create();
    command(command::Send { trace, Json { { "n", 0 } }, "computerApp.progress" });
    tick();
    open_websocket();
    command(command::Send { trace, Json { { "n", 1 } }, "computerApp.progress" });
    EXPECT_EQ(message_events(sent()), std::vector<std::string> { std::string(subscribe_event) });
    tick();
    EXPECT_TRUE(message_events(sent()).empty());

    answer_subscription(subscribe_reply_data(alice));
    auto const texts = sent();
    ASSERT_EQ(message_events(texts), (std::vector<std::string> { "computerApp.progress", "computerApp.progress" }));
    auto const frame = values_of(texts).at(0);
    EXPECT_EQ(frame.at("traceId"), trace.trace_id);
    EXPECT_EQ(frame.at("spanId"), trace.span_id);
    EXPECT_EQ(frame.at("data"), (Json { { "n", 0 } }));

    // In state 2 a new message goes at once.
    command(command::Send { trace, Json { { "n", 2 } }, "computerApp.progress" });
    EXPECT_EQ(values_of(sent()).at(0).at("data"), (Json { { "n", 2 } }));

    // Taken at the reply: not due 4.9 s later, due 5 s later.
    m_clock.advance(4900ms);
    report(event::WebSocketText { supervisor->websocket_attempt(), R"({"t":"heartbeat"})" });
    tick();
    EXPECT_TRUE(message_events(sent()).empty());
    advance_and_tick(100ms);
    EXPECT_EQ(message_events(sent()).size(), 3U);

    auto const first_id = frame.at("id").get<std::string>();
    report(event::WebSocketText { supervisor->websocket_attempt(), R"({"t":"reply","id":")" + first_id + "\"}" });
    advance_and_tick(5s);
    std::vector<std::string> resent;
    for (auto const& value : values_of(sent())) {
        if (value.value("t", "") == "msg")
            resent.push_back(value.at("id").get<std::string>());
    }
    EXPECT_EQ(resent.size(), 2U);
    EXPECT_EQ(std::count(resent.begin(), resent.end(), first_id), 0);
}

TEST_F(QueueHandling, TheSubscriptionSaysWhatThisComputerIs)
{
    struct Case {
        bool with_source;
        Result<std::vector<double>> factors;
        std::string data;
    };
    std::string const rest = R"("scriptLanguage":"javascript","version":"2.0.8"})";
    for (auto const& [with_source, factors, data] : {
             Case { true, std::vector { 1.0, 1.25, std::numeric_limits<double>::quiet_NaN() },
                 R"({"OS":"LINUX","architecture":"linux","scaling_factor":[1.0,1.25,null],)" + rest },
             Case {
                 true, std::vector<double> {}, R"({"OS":"LINUX","architecture":"linux","scaling_factor":[],)" + rest },
             Case { true, std::unexpected(Error { "Failed to read the monitors: gone" }),
                 R"({"OS":"LINUX","architecture":"linux",)" + rest },
             Case { false, std::vector { 2.0 }, R"({"OS":"LINUX","architecture":"linux",)" + rest },
         }) {
        SCOPED_TRACE(data);
        scale_factors_used = with_source;
        scale_factors.factors = factors;
        start();
        open_websocket();
        auto const frame = values_of(sent()).at(0);
        EXPECT_EQ(frame.at("event"), subscribe_event);
        EXPECT_EQ(json::dump(frame.at("data")), data);
        socket.reset();
    }
    EXPECT_EQ(messages_containing("No scaling factors: Failed to read the monitors: gone").size(), 1U);
}

TEST_F(QueueHandling, AcknowledgementsGoOneFrameEachOnTheWebSocketAndOnceEachOverTheFallback)
{
    start();
    connect_fallback();
    Json const message = { { "t", "msg" }, { "id", "m1" }, { "event", "rpaIdle" } };
    poll_reply({ message, message });
    poll_reply({ message }, {});
    EXPECT_EQ(supervisor->pending_ack_ids(), std::vector<std::string> { "m1" });

    // A send carries them; a request that succeeded takes off only what it carried.
    auto const send = only<effect::StartSend>(tick());
    EXPECT_EQ(send.ack_ids, std::vector<std::string> { "m1" });
    poll_reply({ Json { { "t", "msg" }, { "id", "m2" }, { "event", "rpaIdle" } } });
    report(event::SendFinished { send.generation, send.ack_ids, std::unexpected(FallbackFailed { "down" }) });
    EXPECT_EQ(supervisor->pending_ack_ids(), (std::vector<std::string> { "m1", "m2" }));
    report(event::SendFinished { send.generation, send.ack_ids, std::vector<Json> {} });
    EXPECT_EQ(supervisor->pending_ack_ids(), std::vector<std::string> { "m2" });
    EXPECT_EQ(messages_containing("HTTP fallback send failed: down").size(), 1U);

    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    open_websocket();
    answer_subscription(subscribe_reply_data(alice));
    sent();
    receive("m3", "rpaIdle");
    receive("m3", "rpaIdle");
    EXPECT_EQ(sent(), (std::vector<std::string> { R"({"t":"ack","id":"m3"})", R"({"t":"ack","id":"m3"})" }));
    // Pending ones wait for the fallback.
    EXPECT_EQ(supervisor->pending_ack_ids(), std::vector<std::string> { "m2" });
}

class AccountOfMessages : public SupervisorTest { };

TEST_F(AccountOfMessages, QueuedMessagesGoOutOnlyUnderTheAccountTheyWereQueuedUnder)
{
    start();
    connect_websocket(alice);
    command(command::Send { http::TraceContext::create(), Json { { "of", "alice" } }, "computerApp.progress" });
    EXPECT_EQ(message_events(sent()).size(), 1U);
    command(command::LogOut {});
    m_clock.advance(5s);

    // The same account again: the message goes after its subscription.
    command(command::Reconnect {});
    open_websocket();
    EXPECT_EQ(message_events(sent()), std::vector<std::string> { std::string(subscribe_event) });
    answer_subscription(subscribe_reply_data(alice));
    EXPECT_EQ(message_events(sent()), std::vector<std::string> { "computerApp.progress" });

    // A reply that names no account after a log-out sends nothing of the earlier one.
    command(command::LogOut {});
    command(command::Reconnect {});
    open_websocket();
    sent();
    answer_subscription(Json { { "computerName", "pc" } });
    advance_and_tick(10s);
    EXPECT_TRUE(message_events(sent()).empty());

    // Another account: dropped with a warning.
    report(event::WebSocketClosed { supervisor->websocket_attempt() });
    open_websocket();
    sent();
    answer_subscription(subscribe_reply_data(bob));
    advance_and_tick(10s);
    EXPECT_TRUE(message_events(sent()).empty());
    EXPECT_EQ(supervisor->queue().messages().size(), 0U);
    EXPECT_EQ(messages_containing("that was queued for another account").size(), 1U);
}

class UnconfirmedCompletions : public SupervisorTest { };

TEST_F(UnconfirmedCompletions, AreKeptUntilTheirReply)
{
    start();
    connect_websocket();
    auto effects = command(command::Send { http::TraceContext::create(), nullptr, "computerApp.progress" });
    EXPECT_EQ(count_of<effect::SaveUnconfirmed>(effects), 0U);
    effects = command(
        command::Send { http::TraceContext::create(), Json { { "outputs", 1 } }, std::string(completion_event) });
    auto const kept = only<effect::SaveUnconfirmed>(effects).messages;
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].event, completion_event);
    EXPECT_EQ(kept[0].account, alice);
    EXPECT_EQ(kept[0].data, (Json { { "outputs", 1 } }));

    effects = report(
        event::WebSocketText { supervisor->websocket_attempt(), R"({"t":"reply","id":")" + kept[0].id + "\"}" });
    EXPECT_TRUE(only<effect::SaveUnconfirmed>(effects).messages.empty());
}

// The backend would close the link on each resend of a message past its limit, and nothing behind it would go.
TEST_F(UnconfirmedCompletions, NoneTooLargeForTheBackendIsQueuedAsItIs)
{
    start();
    connect_websocket();
    Json const large { { "execution_id", "e1" }, { "outputs", { { "a", std::string(max_message_data_bytes, 'a') } } } };
    auto effects = command(command::Send { http::TraceContext::create(), large, std::string(completion_event) });
    auto const kept = only<effect::SaveUnconfirmed>(effects).messages;
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].data.at("execution_id"), "e1");
    EXPECT_EQ(kept[0].data.at("outputs"), Json::object());
    EXPECT_TRUE(kept[0].data.at("error").get<std::string>().starts_with("The completion of this execution takes"));
    auto const frames = values_of(sent());
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].at("data"), kept[0].data);

    effects = command(command::Send {
        http::TraceContext::create(), Json(std::string(max_message_data_bytes, 'b')), "computerApp.progress" });
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(supervisor->queue().messages().size(), 1U);
    EXPECT_EQ(messages_containing("Dropped the message computerApp.progress of 67043330 bytes").size(), 1U);
}

TEST_F(UnconfirmedCompletions, OfAnEarlierRunGoAgainWithTheirIdAndTraceForTheSameAccountOnly)
{
    OutgoingMessage const earlier { .id = "11111111-2222-4333-8444-555555555555",
        .event = std::string(completion_event),
        .trace_id = sender_trace,
        .span_id = sender_span,
        .data = Json { { "outputs", 2 } },
        .next_send_at = {},
        .account = alice };
    start({ .account = alice, .unconfirmed = { earlier } });
    connect_websocket(alice);
    advance_and_tick(1s);
    sent();
    advance_and_tick(5s);
    auto const frames = values_of(sent());
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].value("id", ""), earlier.id);
    EXPECT_EQ(frames[0].value("traceId", ""), sender_trace);
    EXPECT_EQ(frames[0].value("spanId", ""), sender_span);

    start({ .account = bob, .unconfirmed = { earlier } });
    open_websocket();
    auto const effects = answer_subscription(subscribe_reply_data(bob));
    EXPECT_TRUE(only<effect::SaveUnconfirmed>(effects).messages.empty());
    EXPECT_EQ(message_events(sent()), std::vector<std::string> { std::string(subscribe_event) });
    EXPECT_TRUE(supervisor->queue().messages().empty());
}

} // namespace
} // namespace larkspire::ws::test
