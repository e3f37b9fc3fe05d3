// A supervisor on a manual clock with recording collaborators, and the steps that bring it into each state.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "support/fake_event_sinks.h"
#include "ws/supervisor.h"

namespace larkspire::ws::test {

using namespace std::chrono_literals;

class FakeSignIn final : public SignInState {
public:
    bool has_token() const override { return signed_in; }
    bool signed_in = true;
};

// Gives `value` every time; none when it is unset, as a failing source does.
class FixedRandom final : public RandomSource {
public:
    std::optional<std::uint32_t> next() override { return value; }
    std::optional<std::uint32_t> value = 0;
};

class FakeScaleFactors final : public ScaleFactorSource {
public:
    Result<std::vector<double>> scale_factors() override { return factors; }
    Result<std::vector<double>> factors = std::vector<double> {};
};

inline std::string const test_version = "2.0.8";
inline Account const alice { "org-1", "alice" };
inline Account const bob { "org-1", "bob" };

template <typename E> std::vector<E> all_of(Effects const& effects)
{
    std::vector<E> found;
    for (auto const& effect : effects) {
        if (auto const* one = std::get_if<E>(&effect))
            found.push_back(*one);
    }
    return found;
}

template <typename E> std::size_t count_of(Effects const& effects)
{
    return all_of<E>(effects).size();
}

template <typename E> E only(Effects const& effects)
{
    auto found = all_of<E>(effects);
    EXPECT_EQ(found.size(), 1U);
    return found.empty() ? E {} : found.front();
}

// The JSON values of texts sent on the WebSocket (null for one that isn't JSON).
inline std::vector<Json> values_of(std::vector<std::string> const& texts)
{
    std::vector<Json> values;
    for (auto const& text : texts)
        values.push_back(json::parse(text).value_or(Json()));
    return values;
}

// The subscription reply data of an account.
inline Json subscribe_reply_data(Account const& account)
{
    Json data = { { "computerId", "c1" }, { "computerName", "pc" }, { "organizationId", account.organization_id },
        { "organizationName", "Org" } };
    if (account.user_id)
        data["userId"] = *account.user_id;
    return data;
}

class SupervisorTest : public logs::test::LogTest {
protected:
    SupervisorTest() { sinks.clock = &m_clock; }

    Instant now() const { return { m_clock.steady_now(), m_clock.system_now() }; }
    SteadyTime steady() const { return m_clock.steady_now(); }

    // A supervisor started now.
    Supervisor& start(SupervisorStart options = {})
    {
        if (options.version.empty())
            options.version = test_version;
        supervisor = std::make_unique<Supervisor>(SupervisorParts { connected, sign_in, sinks,
                                                      scale_factors_used ? &scale_factors : nullptr, random, m_clock },
            std::move(options), now());
        return *supervisor;
    }

    Effects tick() { return written(supervisor->on_tick(now())); }
    Effects command(SessionCommand command) { return written(supervisor->on_command(std::move(command), now())); }
    Effects report(SupervisorEvent event) { return written(supervisor->on_event(std::move(event), now())); }

    // Carries out the writes, as the supervisor task does, and gives the other effects.
    static Effects written(Effects effects)
    {
        Effects others;
        for (auto& effect : effects) {
            if (auto* write = std::get_if<effect::Write>(&effect))
                write->writer.push(std::move(write->text));
            else
                others.push_back(std::move(effect));
        }
        return others;
    }
    Effects advance_and_tick(std::chrono::nanoseconds duration)
    {
        m_clock.advance(duration);
        return tick();
    }

    // The texts sent on the WebSocket so far (since the last call).
    std::vector<std::string> sent()
    {
        std::vector<std::string> texts;
        if (socket)
            while (auto text = socket->try_receive())
                texts.push_back(std::move(*text));
        return texts;
    }

    // Ticks until a WebSocket attempt starts, then reports it open: state 1, the subscription sent.
    void open_websocket()
    {
        std::optional<std::uint64_t> attempt;
        for (int i = 0; i < 120 && !attempt; ++i) {
            auto effects = tick();
            if (auto started = all_of<effect::StartWebSocket>(effects); !started.empty())
                attempt = started.back().attempt;
            else if (supervisor->websocket_task_running())
                attempt = supervisor->websocket_attempt();
            else
                m_clock.advance(1s);
        }
        ASSERT_TRUE(attempt) << "no WebSocket attempt started";
        auto [writer, receiver] = make_channel<std::string>();
        socket.emplace(std::move(receiver));
        report(event::WebSocketOpened { *attempt, std::move(writer) });
        ASSERT_EQ(supervisor->state(), SessionState::WebSocketOpen);
    }

    // The reply to the queued subscription over the WebSocket.
    Effects answer_subscription(Json data)
    {
        auto const id = supervisor->subscribe_id();
        EXPECT_TRUE(id);
        Json reply = { { "t", "reply" }, { "id", id.value_or("") }, { "data", std::move(data) } };
        return report(event::WebSocketText { supervisor->websocket_attempt(), json::dump(reply) });
    }

    // State 2 with the account subscribed.
    void connect_websocket(Account const& account = alice)
    {
        open_websocket();
        answer_subscription(subscribe_reply_data(account));
        ASSERT_EQ(supervisor->state(), SessionState::WebSocket);
        sent();
    }

    // A message frame from the backend over the open WebSocket.
    Effects receive(std::string const& id, std::string const& event, Json data = nullptr)
    {
        Json frame = { { "t", "msg" }, { "id", id }, { "event", event }, { "data", std::move(data) } };
        return report(event::WebSocketText { supervisor->websocket_attempt(), json::dump(frame) });
    }

    // Ticks until the HTTP fallback is entered (state 3); gives the effects of that tick.
    Effects enter_fallback()
    {
        for (int i = 0; i < 5; ++i) {
            auto effects = tick();
            if (supervisor->state() == SessionState::HttpFallback)
                return effects;
            m_clock.advance(1s);
        }
        ADD_FAILURE() << "the HTTP fallback did not start";
        return {};
    }

    // The poll's reply with these frames, for the current generation.
    Effects poll_reply(std::vector<Json> frames, std::vector<std::string> ack_ids = {})
    {
        return report(event::PollFinished { supervisor->fallback_generation(), std::move(ack_ids), std::move(frames) });
    }

    // State 4 with the account subscribed over the fallback.
    void connect_fallback(Account const& account = alice)
    {
        enter_fallback();
        auto const id = supervisor->subscribe_id().value_or("");
        poll_reply({ Json { { "t", "reply" }, { "id", id }, { "data", subscribe_reply_data(account) } } });
        ASSERT_EQ(supervisor->state(), SessionState::HttpFallbackReady);
        report(event::SendFinished { supervisor->fallback_generation(), {}, std::vector<Json> {} });
    }

    std::vector<std::string> messages_containing(std::string_view part) const
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.find(part) != std::string::npos)
                found.push_back(message);
        }
        return found;
    }

    std::atomic<bool> connected { false };
    FakeSignIn sign_in;
    larkspire::test::FakeEventSinks sinks;
    FakeScaleFactors scale_factors;
    bool scale_factors_used = false;
    FixedRandom random;
    std::unique_ptr<Supervisor> supervisor;
    std::optional<Receiver<std::string>> socket;
};

} // namespace larkspire::ws::test
