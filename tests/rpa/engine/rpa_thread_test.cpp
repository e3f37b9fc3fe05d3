// The execution thread: one command at a time in queue order, executions strictly in sequence, the housekeeping
// commands, the delayed end of an execution, the update install held back behind waiting executions, and the
// queries and the stop that the rest of the agent uses.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/thread.h"
#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "rpa/engine/rpa_thread.h"
#include "support/temp_folder.h"
#include "ws/completion_store.h"
#include "ws/running_executions.h"
#include "ws/session.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

// Records what the thread asked for. An execution registers itself as the run does, and holds the thread while
// its gate is closed.
class FakeServices final : public Executor, public RpaServices {
public:
    void run(RpaThread& thread, json::Document data, http::TraceContext) override
    {
        Json const& value = data.value;
        std::string const id = value.is_object() && value.contains("executionId") && value["executionId"].is_string()
            ? value["executionId"].get<std::string>()
            : "?";
        {
            std::lock_guard lock(m_mutex);
            repeated_id = json::ReadContext(data.duplicates).is_duplicate(value, "executionId");
            thread_name = std::string(current_thread_name());
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &stack_size);
            pthread_attr_destroy(&attributes);
        }
        busy_before_running = thread.is_busy();
        thread.advance_generation();
        RpaContext::Parts parts;
        parts.execution_id = id;
        auto context = std::make_shared<RpaContext>(std::move(parts));
        thread.set_running(context);
        record(fmt::format("start {}", id));
        {
            std::unique_lock lock(m_mutex);
            while (!m_open && !context->is_stopped())
                m_changed.wait_for(lock, 10ms);
        }
        last_stop_reason = context->stop_reason();
        thread.set_running(nullptr);
        record(fmt::format("end {}", id));
        thread.finish_after_delay(thread.generation());
    }
    void restore_windows(AppHandle const&, std::string_view reason) override
    {
        record(fmt::format("restore {}", reason));
    }
    void close_progress_windows(AppHandle const&) override { record("close progress"); }
    void show_main_window(AppHandle const&) override { record("show main"); }
    bool is_main_window_visible(AppHandle const&) override { return main_visible; }
    void show_offer_window(AppHandle const&) override { record("show offer"); }
    void upload_logs_now(AppHandle const&, std::chrono::seconds limit) override
    {
        record(fmt::format("upload logs {}", limit.count()));
    }
    void install_update(AppHandle const&, InstallTrigger trigger) override
    {
        record(fmt::format("install {}", trigger == InstallTrigger::Automatic ? "automatic" : "requested"));
    }

    void close_gate()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open_gate()
    {
        {
            std::lock_guard lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Waits, at most 10 s, until `count` calls were recorded; gives them all.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_calls.size() >= count; });
        return m_calls;
    }
    std::vector<std::string> calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

    std::atomic<bool> main_visible = false;
    std::atomic<bool> busy_before_running = false; // As the execution reads its request, not yet running.
    std::string thread_name;
    std::size_t stack_size = 0;
    std::optional<StopReason> last_stop_reason;
    bool repeated_id = false; // The last execution's text repeated its executionId.

private:
    void record(std::string call)
    {
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(std::move(call));
        }
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    bool m_open = true;
};

RpaCommand execute(std::string id)
{
    return RpaCommand { RpaCommand::Execute {
        Json { { "executionId", std::move(id) } }, http::TraceContext::create() } };
}

class RpaThreadTest : public logs::test::LogTest {
protected:
    void start(std::chrono::milliseconds finish_delay = 10s)
    {
        thread = start_thread(app,
            RpaThreadOptions { .runner = services,
                .services = services,
                .app_data_folder = folder.path(),
                .finish_delay = finish_delay });
        ASSERT_TRUE(thread.joinable());
    }
    RpaThread& state() { return app.state<RpaThread>(); }

    void TearDown() override
    {
        services->open_gate();
        thread = NamedThread();
    }

    test::TempFolder folder;
    AppHandle app;
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
    NamedThread thread; // Stopped before the application goes.
};

TEST(RpaThreadAbsent, NothingIsQueuedOrRunningWithoutTheThread)
{
    AppHandle app;
    EXPECT_FALSE(RpaThread::send(app, RpaCommand { RpaCommand::Idle {} }));
    EXPECT_FALSE(is_busy(app));
    EXPECT_FALSE(is_execution_running(app));
    stop_running_execution(app, StopReason::User);
}

TEST(ProgressStateReply, IsTheProgressWindowsStateAsJsonOrNull)
{
    AppHandle absent;
    EXPECT_EQ(progress_state_reply(absent), OrderedJson(nullptr));
    AppHandle without_windows;
    without_windows.manage<RpaThread>(RpaThreadOptions {});
    EXPECT_EQ(progress_state_reply(without_windows), OrderedJson(nullptr));

    std::optional<ProgressState> shown; // None: no progress window opened since the last close.
    RpaThreadOptions options;
    options.progress_snapshot = [&] { return shown; };
    AppHandle app;
    app.manage<RpaThread>(std::move(options));
    EXPECT_EQ(progress_state_reply(app), OrderedJson(nullptr));
    shown = ProgressState {
        .title = "Facturen \"mei\"",
        .items = { { "a", "Stap A", Mark::Done }, { "b", "Stap B", Mark::Open } },
        .last_done = "a",
        .text = std::nullopt,
        .started_at_ms = 1700000000000,
        .is_paused = true,
        .paused_at_ms = 1700000005000,
        .pauses_on = PausesOn::Input,
        .is_at_bottom = true,
    };
    EXPECT_EQ(json::dump(progress_state_reply(app)),
        R"({"title":"Facturen \"mei\"","items":[{"key":"a","label":"Stap A","mark":"done"},)"
        R"({"key":"b","label":"Stap B","mark":"open"}],"lastDone":"a","startedAtMs":1700000000000,"isPaused":true,)"
        R"("pausedAtMs":1700000005000,"pausesOn":"input","isAtBottom":true})");
}

TEST_F(RpaThreadTest, ExecutionsRunOneAfterTheOtherOnTheRpaThread)
{
    services->close_gate();
    start();
    EXPECT_TRUE(RpaThread::send(app, execute("e1")));
    EXPECT_TRUE(is_busy(app));
    services->wait_for(1);
    EXPECT_TRUE(services->busy_before_running);
    EXPECT_TRUE(is_execution_running(app));
    EXPECT_TRUE(RpaThread::send(app, execute("e2")));
    EXPECT_TRUE(is_busy(app));
    // e2 waits for e1.
    EXPECT_EQ(services->calls(), (std::vector<std::string> { "start e1" }));
    services->open_gate();
    auto calls = services->wait_for(4);
    EXPECT_EQ(calls, (std::vector<std::string> { "start e1", "end e1", "start e2", "end e2" }));
    EXPECT_EQ(services->thread_name, "rpa");
    EXPECT_EQ(services->stack_size, 16u * 1024 * 1024);
}

TEST_F(RpaThreadTest, AnExecutionIsRunWithTheMembersThatItsTextRepeated)
{
    start();
    auto document = json::parse_document(R"({"executionId":"e1","executionId":"e2"})");
    ASSERT_TRUE(document);
    RpaThread::send(app,
        RpaCommand { RpaCommand::Execute {
            std::move(document->value), http::TraceContext::create(), std::move(document->duplicates) } });
    EXPECT_EQ(services->wait_for(2), (std::vector<std::string> { "start e2", "end e2" }));
    EXPECT_TRUE(services->repeated_id);

    RpaThread::send(app, execute("e3"));
    services->wait_for(4);
    EXPECT_FALSE(services->repeated_id);
}

TEST_F(RpaThreadTest, BusyWhileAnExecutionOnlyWaitsInTheQueue)
{
    // No thread takes the commands: they stay queued.
    app.manage<RpaThread>(
        RpaThreadOptions { .runner = services, .services = services, .app_data_folder = folder.path() });
    RpaThread::send(app, RpaCommand { RpaCommand::Idle {} });
    EXPECT_FALSE(is_busy(app));
    RpaThread::send(app, execute("e1"));
    EXPECT_FALSE(is_execution_running(app));
    EXPECT_TRUE(is_busy(app));
}

TEST_F(RpaThreadTest, AnUpdateIsInstalledOnlyBehindTheWaitingExecutions)
{
    services->close_gate();
    start();
    RpaThread::send(app, execute("e1"));
    services->wait_for(1);
    RpaThread::send(app, RpaCommand { RpaCommand::InstallUpdate { InstallTrigger::Automatic } });
    RpaThread::send(app, execute("e2"));
    RpaThread::send(app, execute("e3"));
    services->open_gate();
    auto calls = services->wait_for(8);
    EXPECT_EQ(calls,
        (std::vector<std::string> { "start e1", "end e1", "start e2", "end e2", "start e3", "end e3",
            "restore app update", "install automatic" }));
}

TEST_F(RpaThreadTest, TheEndOfAnExecutionPutsTheWindowsBackAfterTheDelay)
{
    start(200ms);
    auto const started = std::chrono::steady_clock::now();
    RpaThread::send(app, execute("e1"));
    auto calls = services->wait_for(5);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_EQ(calls,
        (std::vector<std::string> { "start e1", "end e1", "show main", "restore action ended", "close progress" }));

    // A stale end changes nothing; with the main window visible it is not shown again.
    services->main_visible = true;
    RpaThread::send(app, RpaCommand { RpaCommand::ExecutionEnded { state().generation() - 1 } });
    RpaThread::send(app, execute("e2"));
    calls = services->wait_for(9);
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 5, calls.end()),
        (std::vector<std::string> { "start e2", "end e2", "restore action ended", "close progress" }));
}

TEST_F(RpaThreadTest, IdleDuringAnExecutionIsHandledRightAfterItAndMakesItsEndStale)
{
    services->close_gate();
    start(300ms);
    RpaThread::send(app, execute("e1"));
    services->wait_for(1);
    RpaThread::send(app, RpaCommand { RpaCommand::Idle {} });
    auto const released = std::chrono::steady_clock::now();
    services->open_gate();
    auto calls = services->wait_for(6);
    EXPECT_LT(std::chrono::steady_clock::now() - released, 300ms);
    EXPECT_EQ(calls,
        (std::vector<std::string> {
            "start e1", "end e1", "restore action ended", "close progress", "show main", "show offer" }));
    // After the delay of e1's end nothing more happens: Idle advanced the generation.
    RpaThread::send(app, RpaCommand { RpaCommand::CloudComputerTerminating {} });
    std::this_thread::sleep_for(400ms);
    calls = services->calls();
    EXPECT_EQ(
        std::vector<std::string>(calls.begin() + 6, calls.end()), (std::vector<std::string> { "upload logs 45" }));
    EXPECT_EQ(messages().back(), "Cloud computer is terminating, uploading the logs");
}

TEST_F(RpaThreadTest, StoppingTheRunningExecution)
{
    services->close_gate();
    start();
    stop_running_execution(app, StopReason::User);
    EXPECT_TRUE(messages().empty());

    RpaThread::send(app, execute("e1"));
    services->wait_for(1);
    stop_running_execution(app, StopReason::Logout);
    stop_running_execution(app, StopReason::User);
    services->wait_for(2);
    EXPECT_EQ(services->last_stop_reason, StopReason::Logout);
    auto const lines = messages();
    EXPECT_NE(std::ranges::find(lines, "Stopping execution e1 (Logout)"), lines.end());
}

TEST_F(RpaThreadTest, TheTempFolderIsRemovedWhenTheThreadStarts)
{
    std::filesystem::create_directories(folder / "temp" / "0123abcd");
    std::ofstream(folder / "temp" / "0123abcd" / "file.txt") << "left over";
    services->close_gate();
    start();
    RpaThread::send(app, execute("e1"));
    services->wait_for(1); // The removal came before the first command.
    EXPECT_FALSE(std::filesystem::exists(folder / "temp"));
    EXPECT_EQ(state().temp_dir(), folder / "temp");
    EXPECT_TRUE(std::filesystem::exists(folder.path()));
}

// What the last run left: executions recorded as running, of which one ("answered") has its completion kept
// already. The others are answered with the interrupted error, once each, through the connection; the answered
// one's record goes. The connection forgets the others once it keeps their completions.
TEST_F(RpaThreadTest, TheExecutionsThatTheLastRunLeftRunningAreAnsweredAsInterrupted)
{
    for (std::string id : { "killed", "answered", "stopped at exit" })
        ASSERT_TRUE(ws::record_running_execution(folder.path(), id));
    ws::OutgoingMessage kept { .id = "0b0e5b2e-2b51-4d0e-8f2a-6c1d5e7a9b10",
        .event = std::string(ws::completion_event),
        .trace_id = "0af7651916cd43dd8448eb211c80319c",
        .span_id = "b7ad6b7169203331",
        .data = Json { { "execution_id", "answered" }, { "error", nullptr } },
        .next_send_at = {},
        .account = std::nullopt };
    ASSERT_TRUE(ws::CompletionStore(folder / std::string(ws::completion_store_file_name)).save({ &kept, 1 }));
    auto [sender, receiver] = ws::make_channel<ws::SessionCommand>();
    app.manage<ws::SessionHandle>(std::move(sender));

    services->close_gate();
    start();
    RpaThread::send(app, execute("e1"));
    services->wait_for(1); // The answers came before the first command.
    std::vector<std::string> answered;
    while (auto command = receiver.try_receive()) {
        auto const& send = std::get<ws::command::Send>(*command);
        EXPECT_EQ(send.event, "computerApp.rpaExecutionCompleted");
        EXPECT_EQ(send.data.at("error"), "Uitvoering onderbroken: de app is gestopt tijdens de uitvoering");
        EXPECT_EQ(send.data.at("error_name"), "InternalError");
        EXPECT_EQ(send.data.at("outputs"), Json::object());
        answered.push_back(send.data.at("execution_id").get<std::string>());
    }
    EXPECT_EQ(answered, (std::vector<std::string> { "killed", "stopped at exit" }));
    // e1 of this run is recorded as it is queued, and never taken for one of the last run.
    EXPECT_EQ(ws::recorded_running_executions(folder.path()).value(),
        (std::vector<std::string> { "killed", "stopped at exit", "e1" }));

    ASSERT_TRUE(ws::forget_running_executions(folder.path(), { "killed", "stopped at exit", "e1" }));
    EXPECT_FALSE(std::filesystem::exists(folder / "running_executions.json"));
}

std::vector<std::string> answered_ids(ws::Receiver<ws::SessionCommand>& receiver)
{
    std::vector<std::string> answered;
    while (auto command = receiver.try_receive()) {
        auto const& send = std::get<ws::command::Send>(*command);
        EXPECT_EQ(send.data.at("error"), "Uitvoering onderbroken: de app is gestopt tijdens de uitvoering");
        answered.push_back(send.data.at("execution_id").get<std::string>());
    }
    return answered;
}

// Acknowledged, an execution must be answered whatever happens to the process: it is recorded as it is queued,
// and the exit answers the ones still queued, as interrupted, through the connection.
TEST_F(RpaThreadTest, QueuedExecutionsAreRecordedAndTheExitAnswersThoseStillWaiting)
{
    auto [sender, receiver] = ws::make_channel<ws::SessionCommand>();
    app.manage<ws::SessionHandle>(std::move(sender));
    services->close_gate();
    start();
    RpaThread::send(app, execute("running"));
    services->wait_for(1);
    RpaThread::send(app, execute("queued 1"));
    RpaThread::send(app, execute("queued 2"));
    RpaThread::send(app, RpaCommand { RpaCommand::Execute { Json { { "executionId", 7 } }, {} } });
    EXPECT_EQ(ws::recorded_running_executions(folder.path()).value(),
        (std::vector<std::string> { "running", "queued 1", "queued 2" }));

    // As the exit does it: no command is taken after the running one.
    thread.request_stop();
    state().stop_for_exit();
    thread = NamedThread();
    EXPECT_EQ(services->calls(), (std::vector<std::string> { "start running", "end running" }));
    EXPECT_EQ(services->last_stop_reason, StopReason::User);
    EXPECT_EQ(answered_ids(receiver), (std::vector<std::string> { "queued 1", "queued 2" }));
}

// The exit stops an execution that starts after it as well: the thread may have taken it just before.
TEST_F(RpaThreadTest, AnExecutionThatStartsAfterTheExitBeganStopsAtOnce)
{
    start();
    state().stop_for_exit();
    RpaThread::send(app, execute("late"));
    EXPECT_EQ(services->wait_for(2), (std::vector<std::string> { "start late", "end late" }));
    EXPECT_EQ(services->last_stop_reason, StopReason::User);
}

// Killed between the record and the acknowledgement, the backend sends the execution again after the next start
// reported it as interrupted: it is not run a second time. One that this run queued before the report is not
// reported.
TEST_F(RpaThreadTest, AnExecutionIsAnsweredOnceWhenTheBackendSendsItAgainAfterTheStart)
{
    for (std::string id : { "sent again", "queued early" })
        ASSERT_TRUE(ws::record_running_execution(folder.path(), id));
    auto [sender, receiver] = ws::make_channel<ws::SessionCommand>();
    app.manage<ws::SessionHandle>(std::move(sender));
    RpaThread record(RpaThreadOptions { .runner = services, .services = services, .app_data_folder = folder.path() });
    services->close_gate();
    record.send(execute("queued early"));
    std::jthread running([&](std::stop_token stop) { record.run(app, std::move(stop)); });
    EXPECT_EQ(services->wait_for(1), std::vector<std::string> { "start queued early" });
    EXPECT_EQ(answered_ids(receiver), std::vector<std::string> { "sent again" });

    record.send(execute("sent again"));
    EXPECT_TRUE(logged("Execution sent again was reported as interrupted already; it is not run again"));
    services->open_gate();
    EXPECT_EQ(services->wait_for(2), (std::vector<std::string> { "start queued early", "end queued early" }));
    running.request_stop();
    running.join();
    EXPECT_EQ(services->calls().size(), 2U);
    EXPECT_TRUE(answered_ids(receiver).empty());
    EXPECT_EQ(ws::recorded_running_executions(folder.path()).value(),
        (std::vector<std::string> { "sent again", "queued early" }));
}

} // namespace
} // namespace larkspire::rpa
