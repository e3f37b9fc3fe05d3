// The backend connection as the set-up starts it (real supervisor, real transports) against the local test
// backend over WSS and HTTPS on 127.0.0.1.
#include "ws/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/connection_events.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "http/backend_test_fixture.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "ws/completion_store.h"
#include "ws/queue.h"
#include "ws/session.h"

namespace larkspire::ws::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds wait = 20s)
{
    return larkspire::test::wait_until(condition, wait);
}

class BackendConnection : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        if (HasFatalFailure())
            return;
        set_token(control("POST", "/tokens", json::object()).at("accessToken").get<std::string>());
        // Held polls would keep each stop of the runtime waiting for their answer.
        behave({ { "pollHoldMs", 1000 } });
        start();
    }
    void TearDown() override
    {
        runtime.reset();
        if (HasFailure()) {
            for (auto const& message : messages())
                std::fprintf(stderr, "log: %s\n", message.c_str());
        }
    }

    // A supervisor on a fresh application over the same data folder.
    void start()
    {
        runtime.reset();
        app = AppHandle();
        app.set_settings_store_path(data.path() / "settings.json");
        auto started = Runtime::start();
        ASSERT_TRUE(started) << started.error().message;
        runtime = std::move(*started);
        auto refresh = [this](std::optional<http::TraceContext> const&) { ++refreshes; };
        auto connection = start_backend_connection(
            app, *runtime, std::make_shared<larkspire::app::AppEventSinks>(app), [this] { return token(); }, refresh);
        ASSERT_TRUE(connection) << connection.error().message;
    }

    std::optional<std::string> token()
    {
        std::lock_guard lock(m_token_mutex);
        return m_token;
    }
    void set_token(std::optional<std::string> token)
    {
        std::lock_guard lock(m_token_mutex);
        m_token = std::move(token);
    }

    json control(std::string_view method, std::string_view path, std::optional<json> const& body = std::nullopt)
    {
        auto answer = backend->control(method, path, body);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? *answer : json();
    }
    void behave(json const& changes) { control("POST", "/link/behaviour", changes); }

    // What the agent sent, waiting up to `wait` for `count` records.
    std::vector<json> received(std::string const& query, int count = 1, std::chrono::milliseconds wait = 20s)
    {
        auto answer = control("GET",
            "/link/received?wait=" + std::to_string(wait.count()) + "&count=" + std::to_string(count) + "&" + query);
        return answer.at("received").get<std::vector<json>>();
    }

    int subscribed_websockets()
    {
        int open = 0;
        auto const answer = control("GET", "/link/connections");
        for (auto const& connection : answer.at("connections")) {
            if (connection.at("subscribed").get<bool>() && connection.at("closedMs").is_null())
                ++open;
        }
        return open;
    }

    void send_completion(json data)
    {
        send_command(
            app, command::Send { http::TraceContext::create(), std::move(data), std::string(completion_event) });
    }

    std::filesystem::path completions_file() const { return data.path() / std::string(completion_store_file_name); }

    std::size_t count_logged(std::string_view text) const
    {
        auto const all = messages();
        return std::ranges::count(all, std::string(text));
    }

    larkspire::test::TempFolder data;
    std::atomic<int> refreshes { 0 };
    std::unique_ptr<Runtime> runtime;

private:
    std::mutex m_token_mutex;
    std::optional<std::string> m_token;
};

TEST_F(BackendConnection, SubscribesOverTheWebSocketWithThePlatformData)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    auto const subscriptions = received("transport=ws&event=computerApp.subscribe");
    ASSERT_EQ(subscriptions.size(), 1u);
    auto const text = subscriptions[0].at("text").get<std::string>();
    auto const data = R"("data":{"OS":"LINUX","architecture":"linux","scriptLanguage":"javascript","version":")"
        + build_settings().version + R"("})";
    EXPECT_NE(text.find(data), std::string::npos) << text;
    EXPECT_TRUE(wait_until([&] { return subscribed_websockets() == 1; }));
    EXPECT_FALSE(start_backend_connection(
        app, *runtime, std::make_shared<larkspire::app::AppEventSinks>(app), [] { return std::nullopt; }, {}));
}

TEST_F(BackendConnection, ResendsUntilReplied)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    behave({ { "dropReplies", 1 } });
    send_completion({ { "executionId", "e-1" } });
    auto const sent = received("kind=frame&event=computerApp.rpaExecutionCompleted", 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].at("frame").at("id"), sent[1].at("frame").at("id"));
    EXPECT_GE(sent[1].at("timeMs").get<double>() - sent[0].at("timeMs").get<double>(), 4900);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }));
}

TEST_F(BackendConnection, RepeatedMessageIsAcknowledgedButHandledOnce)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    auto const id = control("POST", "/link/events",
        json { { "event", "rpaExec" }, { "data", { { "executionId", "x-7" } } }, { "times", 2 } })
                        .at("id")
                        .get<std::string>();
    auto const acks = received("kind=frame&t=ack", 2);
    ASSERT_EQ(acks.size(), 2u);
    for (auto const& ack : acks)
        EXPECT_EQ(ack.at("frame").at("id"), id);
    EXPECT_EQ(count_logged("Received RPA execution with id x-7"), 1u);
    EXPECT_TRUE(control("GET", "/link/outbox").at("messages").empty());
}

TEST_F(BackendConnection, ReconnectsAfterTheLinkIsCutWithNothingQueuedLost)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    // The replies are lost with the connection, so the message waits in the queue.
    behave({ { "dropReplies", -1 } });
    send_completion({ { "executionId", "e-2" } });
    received("kind=frame&event=computerApp.rpaExecutionCompleted");
    control("POST", "/link/close", json { { "terminate", true } });
    behave({ { "dropReplies", 0 } });
    auto const cut = std::chrono::steady_clock::now();
    // The fallback may carry it first; the WebSocket comes back after the back-off (5 to 6 s).
    ASSERT_TRUE(wait_until([&] { return subscribed_websockets() == 1; }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 8s);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }));
    EXPECT_TRUE(is_connected(app));
}

TEST_F(BackendConnection, ReconnectsToTheBackendRestartedOnItsPortWithNothingQueuedLost)
{
    // The suite's backend must be up for the tests after this one, whatever happens here.
    struct BackAgain {
        ~BackAgain()
        {
            if (!backend->running()) {
                EXPECT_TRUE(backend->start_again());
            }
        }
    } back_again;
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    // Its reply dies with the backend, so it waits in the queue.
    behave({ { "dropReplies", -1 } });
    send_completion({ { "executionId", "before" } });
    ASSERT_EQ(received("kind=frame&event=computerApp.rpaExecutionCompleted").size(), 1u);
    backend->kill();
    ASSERT_TRUE(wait_until([&] { return !is_connected(app); }));
    send_completion({ { "executionId", "during" } });
    // Down long enough for the fallback and a WebSocket attempt to fail against the closed port.
    EXPECT_TRUE(wait_until([&] { return count_logged("Using the HTTP fallback") >= 1; }));
    EXPECT_TRUE(wait_until([&] {
        auto const all = messages();
        return std::ranges::any_of(
            all, [](std::string const& line) { return line.starts_with("WebSocket connect failed: "); });
    }));

    auto const restarted = backend->start_again();
    ASSERT_TRUE(restarted) << restarted.error().message;
    auto const back = std::chrono::steady_clock::now();
    behave({ { "pollHoldMs", 1000 } });
    // The next attempt after the last failed one: within the back-off of 5 to 6 s.
    ASSERT_TRUE(wait_until([&] { return subscribed_websockets() == 1; }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - back, 8s);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }));
    EXPECT_TRUE(is_connected(app));
    std::set<std::string> arrived;
    for (auto const& record : received("kind=frame&event=computerApp.rpaExecutionCompleted", 2))
        arrived.insert(record.at("frame").at("data").at("executionId").get<std::string>());
    EXPECT_EQ(arrived, (std::set<std::string> { "before", "during" }));
}

TEST_F(BackendConnection, FallsBackToHttpWhileTheUpgradeIsRefusedAndReturnsToTheWebSocket)
{
    ASSERT_TRUE(backend->script(json { { "path", "/ws" }, { "status", 503 }, { "count", -1 } }));
    runtime.reset(); // The fixture's supervisor connected before the script.
    start();
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    EXPECT_EQ(received("transport=send&event=computerApp.subscribe").size(), 1u);
    send_completion({ { "executionId", "e-3" } });
    EXPECT_EQ(received("transport=send&event=computerApp.rpaExecutionCompleted").size(), 1u);
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }));
    EXPECT_EQ(subscribed_websockets(), 0);

    control("DELETE", "/scripts");
    ASSERT_TRUE(wait_until([&] { return subscribed_websockets() == 1; }, 40s));
    EXPECT_TRUE(is_connected(app));
}

TEST_F(BackendConnection, RejectedUpgradesRefreshTheTokenOncePerMinute)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    ASSERT_TRUE(backend->script(json { { "path", "/ws" }, { "status", 401 }, { "count", -1 } }));
    control("POST", "/link/close", json { { "terminate", true } });
    // Two rejected attempts, one back-off apart: the first refreshes, the second only warns.
    EXPECT_TRUE(wait_until([&] { return refreshes.load() == 1; }));
    EXPECT_TRUE(wait_until([&] { return count_logged("The backend rejects the WebSocket with a new token") == 1; }));
    auto const upgrades = backend->requests("path=/ws");
    ASSERT_TRUE(upgrades);
    EXPECT_EQ(upgrades->size(), 3u);
    EXPECT_EQ(refreshes.load(), 1);

    // The sign-in's refresh brings a new token and asks for a reconnection.
    control("DELETE", "/scripts");
    set_token(control("POST", "/tokens", json::object()).at("accessToken").get<std::string>());
    send_command(app, command::Reconnect {});
    EXPECT_TRUE(wait_until([&] { return subscribed_websockets() == 1; }));
    EXPECT_EQ(refreshes.load(), 1);
}

TEST_F(BackendConnection, UnconfirmedCompletionSurvivesARestart)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
    behave({ { "dropReplies", -1 } });
    send_completion({ { "executionId", "e-4" } });
    auto const first = received("kind=frame&event=computerApp.rpaExecutionCompleted");
    ASSERT_EQ(first.size(), 1u);
    runtime.reset();
    ASSERT_TRUE(std::filesystem::exists(completions_file()));

    behave({ { "dropReplies", 0 } });
    auto const since = first.back().at("seq").get<int>();
    start();
    auto const again = received("kind=frame&event=computerApp.rpaExecutionCompleted&since=" + std::to_string(since));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].at("frame").at("id"), first[0].at("frame").at("id"));
    EXPECT_EQ(again[0].at("frame").at("traceId"), first[0].at("frame").at("traceId"));
    EXPECT_EQ(again[0].at("frame").at("data"), first[0].at("frame").at("data"));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }));
}

// Nothing is lost: while the backend cuts the WebSocket (or drops a fallback request) at random moments, every message
// reaches it under one id and every one is confirmed (the store of unconfirmed completions empties).
TEST_F(BackendConnection, ThousandMessagesWhileTheLinkIsCutAtRandom)
{
    ASSERT_TRUE(wait_until([&] { return is_connected(app); }));
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' build carries the link several times slower: a quarter of the messages still crosses many
    // cuts of both transports within the wait below.
    constexpr int total = 250;
#else
    constexpr int total = 1000;
#endif
    std::atomic<bool> done { false };
    std::atomic<int> websocket_cuts { 0 };
    std::atomic<int> fallback_cuts { 0 };
    std::thread cutter([&] {
        std::minstd_rand random(20261218);
        std::uniform_int_distribution<int> pause_ms(100, 1500);
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
            auto const closed = backend->control("POST", "/link/close", json { { "terminate", true } });
            if (closed && closed->at("connections").get<int>() > 0) {
                ++websocket_cuts;
                continue;
            }
            // On the fallback: its next request gets no answer.
            if (backend->script(json { { "path", "/api/v1/ws/*" }, { "drop", true } }))
                ++fallback_cuts;
        }
    });
    for (int seq = 0; seq < total; ++seq) {
        // The last ones wait until the link has been cut a few times on each transport.
        if (seq == total - 100) {
            EXPECT_TRUE(wait_until([&] { return websocket_cuts >= 2 && fallback_cuts >= 2; }, 60s));
        }
        send_completion({ { "seq", seq } });
        std::this_thread::sleep_for(15ms); // Spreads the messages over several connections.
    }
    // The ids under which each message reached the backend, resends included.
    std::map<int, std::set<std::string>> ids_of_seq;
    long last_seq = 0;
    auto const deadline = std::chrono::steady_clock::now() + 120s;
    while (ids_of_seq.size() < static_cast<std::size_t>(total) && std::chrono::steady_clock::now() < deadline) {
        for (auto const& record :
            received("kind=frame&event=computerApp.rpaExecutionCompleted&since=" + std::to_string(last_seq), 1, 1s)) {
            auto const& frame = record.at("frame");
            ids_of_seq[frame.at("data").at("seq").get<int>()].insert(frame.at("id").get<std::string>());
            last_seq = record.at("seq").get<long>();
        }
    }
    // A completion is on disk before it goes out: now that the backend has seen every one, the store's removal
    // means that every reply came back.
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(completions_file()); }, 120s));
    done = true;
    cutter.join();
    EXPECT_GE(websocket_cuts, 2);
    EXPECT_GE(fallback_cuts, 2);
    ASSERT_EQ(ids_of_seq.size(), static_cast<std::size_t>(total));
    for (auto const& [seq, ids] : ids_of_seq)
        EXPECT_EQ(ids.size(), 1u) << seq;
}

} // namespace
} // namespace larkspire::ws::test
