// The supervisor task on the real task runtime, with transport tasks that play the backend in memory.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "settings/settings.h"
#include "supervisor_fixture.h"
#include "support/temp_folder.h"
#include "ws/completion_store.h"
#include "ws/running_executions.h"
#include "ws/supervisor_task.h"

namespace larkspire::ws::test {
namespace {

// The backend's side of the WebSocket: answers the subscription with an identity, and the other messages when
// told to. Shared between the test's thread and the runtime's.
struct FakeBackend {
    std::mutex mutex;
    std::condition_variable changed;
    bool opens = true;
    bool replies_to_messages = false;
    Account account = alice;
    std::vector<std::uint64_t> attempts;
    int aborted = 0;
    std::vector<Json> received; // The agent's message frames.
    std::vector<std::string> polls;

    bool wait_for(std::function<bool()> const& condition)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
};

boost::asio::awaitable<void> fake_websocket(
    std::shared_ptr<FakeBackend> backend, EventSender events, std::uint64_t attempt)
{
    bool opens = false;
    {
        std::lock_guard lock(backend->mutex);
        backend->attempts.push_back(attempt);
        opens = backend->opens;
    }
    backend->changed.notify_all();
    if (!opens) {
        try {
            co_await sleep_for(1h);
        } catch (...) {
            {
                std::lock_guard lock(backend->mutex);
                ++backend->aborted;
            }
            backend->changed.notify_all();
            throw;
        }
    }
    auto [writer, texts] = make_channel<std::string>();
    events.push(event::WebSocketOpened { attempt, std::move(writer) });
    for (;;) {
        while (auto text = texts.try_receive()) {
            Json frame = json::parse(*text).value_or(Json());
            if (frame.value("t", "") != "msg")
                continue;
            std::optional<Json> reply;
            {
                std::lock_guard lock(backend->mutex);
                backend->received.push_back(frame);
                if (frame.at("event") == subscribe_event)
                    reply = subscribe_reply_data(backend->account);
                else if (backend->replies_to_messages)
                    reply = Json { { "done", true } };
            }
            backend->changed.notify_all();
            if (reply) {
                Json answer = { { "t", "reply" }, { "id", frame.at("id") }, { "data", std::move(*reply) } };
                events.push(event::WebSocketText { attempt, json::dump(answer) });
            }
        }
        if (texts.is_closed()) {
            events.push(event::WebSocketClosed { attempt });
            co_return;
        }
        co_await sleep_for(2ms);
    }
}

boost::asio::awaitable<void> fake_poll(
    std::shared_ptr<FakeBackend> backend, EventSender events, std::uint64_t generation, std::vector<std::string> acks)
{
    {
        std::lock_guard lock(backend->mutex);
        backend->polls.push_back(json::dump(Json(acks)));
    }
    backend->changed.notify_all();
    events.push(event::PollFinished { generation, std::move(acks), std::unexpected(FallbackFailed { "no fallback" }) });
    co_return;
}

boost::asio::awaitable<void> fake_send(
    EventSender events, std::uint64_t generation, std::vector<DueMessage>, std::vector<std::string> acks)
{
    events.push(event::SendFinished { generation, std::move(acks), std::unexpected(FallbackFailed { "no fallback" }) });
    co_return;
}

class SupervisorTask : public logs::test::LogTest {
protected:
    // One run of the agent's connection, as long as the object lives.
    struct Agent {
        Agent(std::filesystem::path const& settings_file, std::shared_ptr<FakeBackend> backend, FakeSignIn& sign_in,
            larkspire::test::FakeEventSinks& sinks)
        {
            app.set_settings_store_path(settings_file);
            auto [sender, receiver] = make_channel<SessionCommand>();
            app.manage<SessionHandle>(std::move(sender));
            auto started = Runtime::start();
            EXPECT_TRUE(started);
            runtime = std::move(*started);
            TransportTasks transports {
                .websocket = [backend](EventSender events,
                                 std::uint64_t attempt) { return fake_websocket(backend, std::move(events), attempt); },
                .poll =
                    [backend](EventSender events, std::uint64_t generation, std::vector<std::string> acks) {
                        return fake_poll(backend, std::move(events), generation, std::move(acks));
                    },
                .send = fake_send,
            };
            start_supervisor(
                SupervisorTaskParts { app, *runtime, std::move(transports), sign_in, sinks }, std::move(receiver));
        }
        AppHandle app;
        std::unique_ptr<Runtime> runtime;
    };

    std::vector<std::string> received_ids(FakeBackend& backend, std::string_view event)
    {
        std::lock_guard lock(backend.mutex);
        std::vector<std::string> ids;
        for (auto const& frame : backend.received) {
            if (frame.at("event") == event)
                ids.push_back(frame.at("id").get<std::string>());
        }
        return ids;
    }

    larkspire::test::TempFolder m_data;
    std::filesystem::path m_settings = m_data / "settings.json";
    std::filesystem::path m_kept = m_data / std::string(completion_store_file_name);
    FakeSignIn m_sign_in;
    larkspire::test::FakeEventSinks m_sinks;
};

TEST_F(SupervisorTask, ACompletionIsKeptUntilItsReplyAcrossARestart)
{
    auto backend = std::make_shared<FakeBackend>();
    std::string completion_id;
    {
        Agent agent(m_settings, backend, m_sign_in, m_sinks);
        send_command(agent.app,
            command::Send { http::TraceContext::create(), Json { { "outputs", 1 } }, std::string(completion_event) });
        ASSERT_TRUE(backend->wait_for([&] { return backend->received.size() >= 2; }));
        auto const ids = received_ids(*backend, completion_event);
        ASSERT_EQ(ids.size(), 1U);
        completion_id = ids[0];
        EXPECT_TRUE(is_connected(agent.app));
        auto const kept = CompletionStore(m_kept).load();
        ASSERT_TRUE(kept) << kept.error().message;
        ASSERT_EQ(kept->size(), 1U);
        EXPECT_EQ(kept->at(0).id, completion_id);
        EXPECT_EQ(kept->at(0).account, alice);
        EXPECT_EQ(auth::read_identity(settings::open_store(m_settings)),
            (settings::Identity { "c1", "pc", "alice", std::nullopt, "org-1", "Org" }));
    }

    // The next start sends it again, with its id, and forgets it once the backend confirms it.
    auto next = std::make_shared<FakeBackend>();
    next->replies_to_messages = true;
    Agent agent(m_settings, next, m_sign_in, m_sinks);
    ASSERT_TRUE(next->wait_for([&] {
        for (auto const& frame : next->received) {
            if (frame.at("id") == completion_id)
                return true;
        }
        return false;
    }));
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (std::filesystem::exists(m_kept) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(m_kept));
}

TEST_F(SupervisorTask, AFlushReturnsOnceTheCompletionsSentBeforeItAreStored)
{
    auto backend = std::make_shared<FakeBackend>();
    Agent agent(m_settings, backend, m_sign_in, m_sinks);
    for (int index = 0; index < 3; ++index)
        send_command(agent.app,
            command::Send {
                http::TraceContext::create(), Json { { "outputs", index } }, std::string(completion_event) });
    ASSERT_TRUE(flush_commands(agent.app, 10s));
    auto const kept = CompletionStore(m_kept).load();
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->size(), 3U);
    EXPECT_FALSE(flush_commands(AppHandle(), 10s)) << "no connection";
}

// A store that can't keep the completion (a folder holding a file in its place): once the backend confirms the
// completion the execution's record goes all the same, so that the next start does not report it again.
TEST_F(SupervisorTask, AConfirmedCompletionEndsItsExecutionsRecordEvenWhenTheStoreCannotKeepIt)
{
    std::filesystem::create_directories(m_kept / "blocked");
    ASSERT_TRUE(record_running_execution(m_data.path(), "e1"));
    ASSERT_TRUE(record_running_execution(m_data.path(), "e2"));
    auto backend = std::make_shared<FakeBackend>();
    backend->replies_to_messages = true;
    Agent agent(m_settings, backend, m_sign_in, m_sinks);
    send_command(agent.app,
        command::Send {
            http::TraceContext::create(), Json { { "execution_id", "e1" } }, std::string(completion_event) });
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    auto recorded = recorded_running_executions(m_data.path());
    while (recorded && recorded->size() == 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
        recorded = recorded_running_executions(m_data.path());
    }
    ASSERT_TRUE(recorded) << recorded.error().message;
    EXPECT_EQ(*recorded, std::vector<std::string> { "e2" });
    auto const logged = messages();
    EXPECT_TRUE(std::ranges::any_of(logged, [&](std::string const& line) {
        return line.find(m_kept.string()) != std::string::npos;
    })) << "the store's failure is logged";
}

// An earlier version kept a completion that the backend refuses: replaced when loaded, kept replaced, and sent so.
TEST_F(SupervisorTask, ACompletionKeptTooLargeForTheBackendIsReplacedWhenLoaded)
{
    OutgoingMessage const large { .id = "11111111-2222-4333-8444-555555555555",
        .event = std::string(completion_event),
        .trace_id = "0af7651916cd43dd8448eb211c80319c",
        .span_id = "b7ad6b7169203331",
        .data
        = Json { { "execution_id", "e1" }, { "messages", Json::array({ std::string(max_message_data_bytes, 'm') }) } },
        .next_send_at = {},
        .account = alice };
    ASSERT_TRUE(CompletionStore(m_kept).save({ &large, 1 }));
    auto backend = std::make_shared<FakeBackend>();
    Agent agent(m_settings, backend, m_sign_in, m_sinks);
    auto const kept = CompletionStore(m_kept).load();
    ASSERT_TRUE(kept) << kept.error().message;
    ASSERT_EQ(kept->size(), 1U);
    EXPECT_EQ(kept->at(0).id, large.id);
    EXPECT_EQ(kept->at(0).data.at("messages"), Json::array());
    EXPECT_TRUE(kept->at(0).data.at("error").get<std::string>().starts_with("The completion of this execution takes"));
    Json sent;
    ASSERT_TRUE(backend->wait_for([&] {
        for (auto const& frame : backend->received) {
            if (frame.at("id") == large.id)
                sent = frame.at("data");
        }
        return !sent.is_null();
    }));
    EXPECT_EQ(sent, kept->at(0).data);
}

TEST_F(SupervisorTask, ReconnectAbortsTheAttemptUnderWayAndStartsAnother)
{
    auto backend = std::make_shared<FakeBackend>();
    backend->opens = false;
    Agent agent(m_settings, backend, m_sign_in, m_sinks);
    ASSERT_TRUE(backend->wait_for([&] { return backend->attempts.size() == 1; }));
    send_command(agent.app, command::Reconnect {});
    ASSERT_TRUE(backend->wait_for([&] { return backend->aborted == 1 && backend->attempts.size() == 2; }));
    EXPECT_EQ(backend->attempts, (std::vector<std::uint64_t> { 1, 3 }));
    // Beside the attempts, the fallback starts a second later; its failed poll is retried later.
    ASSERT_TRUE(backend->wait_for([&] { return !backend->polls.empty(); }));
    EXPECT_EQ(settings::get_bool(settings::open_store(m_settings), settings::keys::ws_last_fallback), true);
}

} // namespace
} // namespace larkspire::ws::test
