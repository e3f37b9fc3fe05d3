// The run of one execution with fakes around it: requests that never become executions, the signature check
// before anything starts, the scripts in their fresh contexts, the errors an execution can end with, and the
// end in its order down to the return to idle.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "base/build_settings.h"
#include "base/thread.h"
#include "logs/log_fixture.h"
#include "logs/log_state.h"
#include "rpa/engine/completion.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/input_filter.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/rpa_thread.h"
#include "support/execution_fakes.h"
#include "support/temp_folder.h"
#include "support/test_signing.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

struct Logged {
    std::string level;
    std::string logger;
    std::string message;
};

class ExecutionTest : public logs::test::LogTest {
protected:
    ExecutionTest() { companions->thread = &thread; }

    ExecutionEnvironment environment()
    {
        ExecutionEnvironment environment;
        environment.messages = sink;
        environment.make_backend = [this](http::TraceContext const& trace) {
            events.add("make backend");
            backend_trace = trace;
            return backend;
        };
        environment.dispatcher = std::make_shared<test::TestOperations>(events);
        environment.prelude = prelude();
        environment.keys = signer.keys();
        environment.time_limit = time_limit;
        environment.companions = companions;
        environment.recording_start_wait = 200ms;
        environment.recording_stop_delay = stop_delay;
        return environment;
    }
    ExecutionRunner& runner()
    {
        if (!m_runner)
            m_runner.emplace(environment());
        return *m_runner;
    }
    void run(Json data) { runner().run(thread, std::move(data), received); }

    Json request(std::vector<std::pair<std::string, std::string>> sources, std::vector<std::string> to_run,
        std::string id = "e1") const
    {
        Json scripts = Json::array();
        for (auto& [path, code] : sources) {
            Script const signed_script = signer.script(path, code);
            scripts.push_back({ { "path", signed_script.path }, { "code", signed_script.code },
                { "signature", signed_script.signature } });
        }
        return { { "executionId", id }, { "scripts", scripts }, { "scriptsToRun", to_run },
            { "progressWindow", { { "title", "Facturen" } } } };
    }

    // The completion that the execution's backend was given last.
    Json completion()
    {
        std::lock_guard lock(backend->m_mutex);
        if (backend->messages.empty())
            return Json();
        EXPECT_EQ(backend->messages.back().first, "computerApp.rpaExecutionCompleted");
        return backend->messages.back().second;
    }
    std::string completion_text() { return json::dump(completion()); }

    // What was logged, from the log file and from the execution's in-memory log, in that order.
    std::vector<Logged> logged()
    {
        std::vector<Logged> result;
        for (auto const& line : lines())
            result.push_back({ line.at("level"), line.at("loggerName"), line.at("message") });
        logs::LockedLogState state;
        for (auto const& kept : state->memory_log)
            result.push_back({ kept.entry.level, kept.entry.logger_name, kept.entry.message });
        return result;
    }
    // The position of the first message that starts with `start`, or -1.
    int logged_at(std::string_view start)
    {
        auto const all = logged();
        for (std::size_t index = 0; index < all.size(); ++index) {
            if (all[index].message.starts_with(start))
                return int(index);
        }
        return -1;
    }
    std::optional<Logged> find_logged(std::string_view start)
    {
        int const at = logged_at(start);
        if (at < 0)
            return std::nullopt;
        return logged()[std::size_t(at)];
    }

    test::TempFolder folder;
    test::Events events;
    std::shared_ptr<test::FakeCompanions> companions = std::make_shared<test::FakeCompanions>(events);
    std::shared_ptr<test::FakeBackend> backend = std::make_shared<test::FakeBackend>(events);
    std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
    RpaThread thread { RpaThreadOptions { .services = nullptr, .app_data_folder = folder.path() } };
    http::TraceContext received = http::TraceContext::create();
    std::optional<http::TraceContext> backend_trace;
    std::chrono::nanoseconds time_limit = 30s;
    std::chrono::nanoseconds stop_delay = 50ms;
    test::TestSigner signer;
    std::optional<ExecutionRunner> m_runner;
};

TEST_F(ExecutionTest, UnreadableRequestsAreAnsweredOnlyWhenTheirIdIsAString)
{
    struct Case {
        Json data;
        std::optional<std::string> error; // The completion's, when one is sent.
    };
    for (auto const& row : std::vector<Case> {
             { Json("rpaExec"), std::nullopt },
             { Json(), std::nullopt },
             { Json { { "executionId", 5 }, { "scripts", Json::array() }, { "scriptsToRun", Json::array() } },
                 std::nullopt },
             { Json { { "executionId", "e1" } }, "Invalid execution: missing field `scripts`" },
             { Json { { "executionId", "e1" }, { "scripts", 3 }, { "scriptsToRun", Json::array() } },
                 "Invalid execution: invalid type: integer `3`, expected a sequence" },
         }) {
        SCOPED_TRACE(row.data.dump());
        std::size_t const before = sink->taken().size();
        std::size_t const logged_before = logged().size();
        run(row.data);
        auto const all = logged();
        ASSERT_EQ(all.size(), logged_before + 1);
        EXPECT_TRUE(all.back().message.starts_with("Invalid rpaExec: ")) << all.back().message;
        EXPECT_EQ(all.back().level, "ERROR");
        EXPECT_EQ(all.back().logger, "rpa");
        auto const sent = sink->taken();
        if (!row.error) {
            EXPECT_EQ(sent.size(), before);
            continue;
        }
        ASSERT_EQ(sent.size(), before + 1);
        EXPECT_EQ(sent.back().event, "computerApp.rpaExecutionCompleted");
        EXPECT_EQ(json::dump(sent.back().data),
            fmt::format(R"({{"browser_extension_versions":{{}},"checklist":[],"error":{},"error_name":"InternalError",)"
                        R"("execution_id":"e1","messages":[],"outputs":{{}}}})",
                Json(*row.error).dump()));
        // A child of the received trace.
        EXPECT_EQ(sent.back().trace.trace_id, received.trace_id);
        EXPECT_EQ(sent.back().trace.parent_span_id, received.span_id);
        EXPECT_NE(sent.back().trace.span_id, received.span_id);
        EXPECT_EQ(sent.back().trace.span_id.size(), 16u);
    }
    EXPECT_EQ(events.all(), std::vector<std::string> {}) << "something of an execution started";
    EXPECT_EQ(thread.generation(), 0u);
    EXPECT_EQ(thread.running(), nullptr);
}

TEST_F(ExecutionTest, ARequestWhoseTextRepeatsAMemberIsAnsweredAsInvalid)
{
    auto document = json::parse_document(R"({"executionId":"e1","executionId":"e1","scripts":[],"scriptsToRun":[]})");
    ASSERT_TRUE(document);
    std::size_t const before = sink->taken().size();
    runner().run(thread, std::move(*document), received);
    auto const sent = sink->taken();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().data["execution_id"], "e1");
    EXPECT_EQ(sent.back().data["error"], "Invalid execution: duplicate field `executionId`");
    EXPECT_EQ(logged().back().message, "Invalid rpaExec: duplicate field `executionId`");
}

TEST_F(ExecutionTest, ARequestWhoseSignaturesFailIsAnsweredBeforeAnythingStarts)
{
    Json data = request({ { "main.js", "log.info('ran');" } }, { "main.js" });
    data["scripts"][0]["code"] = "log.info('tampered');";
    run(data);

    auto const sent = sink->taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::dump(sent[0].data),
        R"({"browser_extension_versions":{},"checklist":[],"error":"RPA signature verification failed for scripts main.js",)"
        R"("error_name":"InternalError","execution_id":"e1","messages":[],"outputs":{}})");
    EXPECT_EQ(sent[0].trace.parent_span_id, received.span_id);
    // No window, companion, recording or screenshot; not registered; no log of the execution.
    EXPECT_EQ(events.all(), std::vector<std::string> {});
    EXPECT_EQ(thread.generation(), 0u);
    EXPECT_EQ(thread.running(), nullptr);
    EXPECT_EQ(logged_at("Execution e1 started"), -1);
    EXPECT_EQ(logged().back().message, "Error executing code: RPA signature verification failed for scripts main.js");
    logs::LockedLogState state;
    EXPECT_TRUE(state->memory_log.empty());
    EXPECT_FALSE(state->execution_id);
}

TEST_F(ExecutionTest, ScriptsRunInFreshContextsAndWhatTheyStoreReachesTheCompletion)
{
    run(request(
        {
            { "main.js",
                "import { twice } from './lib/util.js'; globalThis.leftOver = 1; output('b', twice(2)); output('a', "
                "'x');" },
            { "lib/util.js", "export const twice = (n) => n * 2;" },
            { "second.js", "output('fresh', typeof leftOver);" },
        },
        { "main.js", "second.js" }));

    EXPECT_EQ(completion_text(),
        R"({"browser_extension_versions":{},"checklist":[],"error":null,"error_name":null,"execution_id":"e1",)"
        R"("messages":[],"outputs":{"a":"x","b":4,"fresh":"undefined"}})");
    EXPECT_EQ(backend_trace, received) << "the backend works in the received trace";
    EXPECT_EQ(thread.generation(), 1u);
    EXPECT_EQ(thread.running(), nullptr);
    for (std::string message : { "Execution e1 started", "Starting code execution of e1",
             "Running script 1 of 2: main.js", "Running script 2 of 2: second.js", "Ended code execution e1",
             "Completed code execution e1", "Execution e1 ended with" }) {
        SCOPED_TRACE(message);
        EXPECT_GE(logged_at(message), 0);
    }
    EXPECT_LT(logged_at("Running script 2 of 2"), logged_at("Ended code execution"));
    EXPECT_EQ(find_logged("Running script 1 of 2")->logger, "rpa::script");
    EXPECT_EQ(logged_at("Error executing code"), -1);
    EXPECT_FALSE(events.contains("error screenshot"));

    // The start, in its order: the hosts, the backend, the cover, the windows, then the companions.
    std::vector<std::string> const start { "announce e1", "make backend", "begin cover", "execution ui 1",
        "hide main window", "close settings window", "close update offer", "show progress at the top",
        "create progress-0-0 index.html#/progress", "progress-0-0 no shortcuts", "progress-0-0 click-through",
        "progress-0-0 move 1516 0", "progress-0-0 resize 404 1080", "progress-0-0 show", "emit progress Facturen",
        "start input filter", "pauses on input", "start pause detection", "start recording e1" };
    auto const all = events.all();
    ASSERT_GE(all.size(), start.size());
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + std::ptrdiff_t(start.size())), start);
}

TEST_F(ExecutionTest, WithThisBuildsOperationsTheCompletionCarriesOutputsMessagesAndChecklist)
{
    auto with_operations = environment();
    with_operations.dispatcher = std::make_shared<api::ExecutionDispatcher>(app::host_operation_groups(nullptr));
    ExecutionRunner agent(std::move(with_operations));
    agent.run(thread,
        request({ { "main.js",
                    "output('total', 12.5); message('Klaar'); checklist('step2', 'skipped');\n"
                    "checklist('step1', 'done', 'alles goed'); log.info('in the log');\n"
                    "for (let i = 0; i < 5; i++) log.deduplicated('info', 'again');" } },
            { "main.js" }),
        received);
    EXPECT_EQ(completion_text(),
        R"({"browser_extension_versions":{},"checklist":[{"key":"step2","note":null,"status":"skipped"},)"
        R"({"key":"step1","note":"alles goed","status":"done"}],"error":null,"error_name":null,"execution_id":"e1",)"
        R"("messages":[{"featureConfigKeys":null,"level":"info","text":"Klaar"}],"outputs":{"total":12.5}})");
    auto const line = find_logged("in the log");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->logger, "script");
    // The repeats that the deduplicated line hid are summed up at the end, before it is logged as ended.
    int const summary = logged_at("again - repeated 2 more times between ");
    ASSERT_GE(summary, 0);
    EXPECT_LT(summary, logged_at("Ended code execution e1"));
}

TEST_F(ExecutionTest, TheEndRunsInItsOrder)
{
    companions->page_attached = true;
    companions->cover_statistics = { 3, 4500us, 2ms };
    run(request({ { "main.js",
                    "clipboard.expectCopy(); createTmpFile('eA==', 'txt'); pixel([0, 0]);\n"
                    "throw new UserError('Het formulier is leeg');" } },
        { "main.js" }));

    EXPECT_EQ(completion_text(),
        R"({"browser_extension_versions":{},"checklist":[],"error":"Het formulier is leeg","error_name":"UserError",)"
        R"("execution_id":"e1","messages":[],"outputs":{}})");
    std::vector<std::string> const order { "foreground title", "foreground process windows", "error screenshot",
        "page html 5000 ms", "report input filter", "cover statistics", "send computerApp.rpaExecutionCompleted",
        "end browser session (running: true)", "set clipboard 'original' excluded true",
        "collect host logs (running: false)" };
    for (std::size_t index = 0; index < order.size(); ++index) {
        SCOPED_TRACE(order[index]);
        ASSERT_GE(events.position(order[index]), 0);
        if (index > 0) {
            EXPECT_LT(events.position(order[index - 1]), events.position(order[index]));
        }
    }
    // The pause that ran at the end was ended without taking the focus back.
    EXPECT_EQ(companions->ui->pause_ends, 1);
    EXPECT_EQ(companions->ui->focus_restores, 0);
    EXPECT_TRUE(events.wait_for("pause detection ended"));
    EXPECT_TRUE(std::filesystem::is_empty(folder.path() / "temp")) << "the execution's temp folder is left";

    auto const failure = find_logged("Error executing code: Het formulier is leeg\n");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->level, "WARNING");
    EXPECT_NE(failure->message.find("main.js:2"), std::string::npos) << failure->message;
    std::vector<std::string> const lines { "Error executing code: ", "Active window title: Facturen",
        "Process boekhouding.exe has 1 top-level windows", "Error getting page html: the page went away",
        "Ended code execution e1", "Covering window checks: 3 took 4.5 ms (longest 2.0 ms)",
        "Restoring original clipboard content", "Video capture stopping requested in 0.05 seconds",
        "Completed code execution e1" };
    for (std::size_t index = 0; index < lines.size(); ++index) {
        SCOPED_TRACE(lines[index]);
        ASSERT_GE(logged_at(lines[index]), 0);
        if (index > 0) {
            EXPECT_LT(logged_at(lines[index - 1]), logged_at(lines[index]));
        }
    }
    EXPECT_EQ(find_logged("Active window title")->level, "DEBUG");
    EXPECT_GE(logged_at("Execution e1 ended with"), 0);

    // The recording goes on for the stop delay, then its signal is set.
    ASSERT_TRUE(companions->recording);
    EXPECT_FALSE(companions->recording->sleep(10s)) << "the recording was never stopped";
    EXPECT_EQ(thread.generation(), 1u);
}

TEST_F(ExecutionTest, TheTimeLimitStopsABusyScript)
{
    time_limit = 200ms;
    run(request({ { "main.js", "log.info('busy'); for (;;) {}" } }, { "main.js" }));
    EXPECT_EQ(completion()["error"], "Stopped after the execution ran for 0.2 seconds");
    EXPECT_EQ(completion()["error_name"], "InternalError");
    EXPECT_GE(logged_at("Stopping execution e1 after its time limit of 0.2 seconds"), 0);
    EXPECT_EQ(find_logged("Error executing code: Stopped after")->level, "ERROR");
}

TEST_F(ExecutionTest, AStopByTheUserEndsAWaitingOperationWithTheStopsOwnError)
{
    auto worker = NamedThread::start("rpa", [this](std::stop_token) {
        run(request({ { "main.js", "log.info('sleeping'); sleep(30); log.info('woke');" } }, { "main.js" }));
    });
    ASSERT_TRUE(worker);
    ASSERT_TRUE(events.wait_for("script: sleeping"));
    thread.stop_running(StopReason::User);
    worker->join();

    EXPECT_EQ(completion()["error"], "Uitvoering gestopt door gebruiker");
    EXPECT_EQ(completion()["error_name"], "ExecutionStopped");
    EXPECT_FALSE(events.contains("script: woke"));
    EXPECT_EQ(companions->ui->stopped_by_user, 1);
    EXPECT_EQ(find_logged("Error executing code: Uitvoering gestopt door gebruiker")->level, "WARNING");
    EXPECT_GE(logged_at("Error creating error screenshot: Uitvoering gestopt door gebruiker"), 0);
}

// What a script stores is bounded, its error's text is not: a completion that the backend would refuse (a text of
// control characters takes six times its length as JSON) is replaced by one that says so.
TEST_F(ExecutionTest, ACompletionTooLargeForTheBackendIsReplacedByOneThatSaysSo)
{
    run(request(
        { { "main.js", R"(output("kept", 1); throw new Error("\x01".repeat(12 * 1024 * 1024));)" } }, { "main.js" }));
    Json const sent = completion();
    EXPECT_EQ(sent["execution_id"], "e1");
    EXPECT_EQ(sent["error_name"], "InternalError");
    EXPECT_TRUE(sent["error"].get<std::string>().starts_with("The completion of this execution takes "))
        << sent["error"].get<std::string>().substr(0, 200);
    EXPECT_EQ(sent["outputs"], Json::object());
    EXPECT_GE(logged_at("The completion of e1 takes "), 0);
}

TEST_F(ExecutionTest, ExecInterruptEndsTheExecutionWithoutAnError)
{
    run(request({ { "first.js", "log.info('first'); throw new ExecInterrupt('done early');" },
                    { "second.js", "log.info('second');" } },
        { "first.js", "second.js" }));
    EXPECT_TRUE(completion()["error"].is_null());
    EXPECT_TRUE(completion()["error_name"].is_null());
    EXPECT_TRUE(events.contains("script: first"));
    EXPECT_FALSE(events.contains("script: second"));
    EXPECT_GE(logged_at("The script ended with ExecInterrupt: done early"), 0);
    EXPECT_FALSE(events.contains("error screenshot"));
}

TEST_F(ExecutionTest, WhenNotEveryScriptCanRunNoneRuns)
{
    struct Case {
        std::string id;
        std::vector<std::pair<std::string, std::string>> scripts;
        std::vector<std::string> to_run;
        std::string error;
        std::string error_name;
    };
    for (auto const& row : std::vector<Case> {
             { "empty", { { "main.js", "log.info('main');" } }, {}, "The execution has no script to run",
                 "InternalError" },
             { "missing", { { "main.js", "log.info('main');" } }, { "main.js", "gone.js" },
                 "The script to run gone.js was not sent with the execution", "InternalError" },
             { "syntax", { { "main.js", "log.info('main');" }, { "broken.js", "let = ;" } }, { "main.js", "broken.js" },
                 "", "SyntaxError" },
             { "import", { { "main.js", "log.info('main');" }, { "second.js", "import './lib/gone.js';" } },
                 { "main.js", "second.js" },
                 "Error loading module 'lib/gone.js': the script was not sent with the execution", "" },
         }) {
        SCOPED_TRACE(row.id);
        std::size_t const before = events.all().size();
        run(request(row.scripts, row.to_run, row.id));
        Json const sent = completion();
        EXPECT_EQ(sent["execution_id"], row.id);
        if (!row.error.empty()) {
            EXPECT_EQ(sent["error"], row.error);
        }
        if (!row.error_name.empty()) {
            EXPECT_EQ(sent["error_name"], row.error_name);
        }
        auto const all = events.all();
        std::vector<std::string> const since(all.begin() + std::ptrdiff_t(before), all.end());
        EXPECT_EQ(std::count(since.begin(), since.end(), "script: main"), 0) << "a script ran";
        // The windows and companions started all the same, and the end documented the failure.
        EXPECT_NE(std::find(since.begin(), since.end(), "start recording " + row.id), since.end());
        EXPECT_NE(std::find(since.begin(), since.end(), "error screenshot"), since.end());
    }
    // The second execution found the progress windows still open: no new window, the new title shown.
    auto const all = events.all();
    EXPECT_EQ(std::count_if(all.begin(), all.end(),
                  [](std::string const& event) { return event.starts_with("create progress-"); }),
        1);
}

TEST_F(ExecutionTest, CompanionsThatFailAreLoggedAndTheExecutionRunsWithoutThem)
{
    stop_delay = 10s;
    companions->settings_window_fails = true;
    companions->input_filter_works = false;
    companions->pause_detection_fails = true;
    companions->recording_fails = true;
    run(request({ { "main.js", "output('done', true);" } }, { "main.js" }));
    EXPECT_TRUE(completion()["error"].is_null());
    EXPECT_TRUE(events.contains("pauses on movement"));
    for (std::string message :
        { "Failed to close the settings window: it is stuck", "Failed to watch the mouse: no mouse",
            "Failed to start the video capture: no screen", "Video capture already ended, nothing to stop" }) {
        SCOPED_TRACE(message);
        EXPECT_GE(logged_at(message), 0);
    }
    EXPECT_EQ(find_logged("Failed to watch the mouse")->logger, "rpa::pause");

    // A recording that does not report its start within the wait; one that ended by itself has nothing to stop.
    companions->recording_fails = false;
    companions->recording_starts = false;
    run(request({ { "main.js", "output('done', true);" } }, { "main.js" }, "e2"));
    EXPECT_GE(logged_at("Video capture did not start within 0.2 seconds, continuing without waiting"), 0);
    EXPECT_GE(logged_at("Video capture stopping requested in 10 seconds"), 0);
    // The next execution's start ends a recording that is still running.
    companions->recording_already_ended = true;
    run(request({ { "main.js", "output('done', true);" } }, { "main.js" }, "e3"));
    EXPECT_GE(logged_at("Video capture: stopped the previous recording immediately"), 0);
}

TEST_F(ExecutionTest, TheStandInsForMissingPartsLetAnExecutionRun)
{
    auto stand_in = environment();
    stand_in.companions = unavailable_companions();
    ExecutionRunner alone(std::move(stand_in));
    alone.run(thread, request({ { "main.js", "output('os', CMDCTRL);" } }, { "main.js" }), received);
    EXPECT_EQ(completion()["outputs"], Json({ { "os", "ctrl" } }));
    EXPECT_TRUE(completion()["error"].is_null());
    for (std::string message : { "Failed to watch the mouse: pause detection is not available in this build yet",
             "Failed to start the video capture: the screen recording is not available in this build yet",
             "Video capture already ended, nothing to stop",
             "Failed to install the input filter: the input filter is not available in this build yet" }) {
        SCOPED_TRACE(message);
        EXPECT_GE(logged_at(message), 0);
    }
}

// Hooks that start, and hold every device back.
class StartingHooks final : public platform::InputHooks {
public:
    Result<platform::HooksStarted> start(platform::InputEventHandler) override { return platform::HooksStarted {}; }
    void stop() override { }
    std::vector<std::uint32_t> keys_down() override { return {}; }
    std::uint32_t dpi() override { return 96; }
    bool remote_session() override { return false; }
};

TEST_F(ExecutionTest, TheWindowsCompanionsCloseTheSettingsWindowAndTellWhatPausesTheExecution)
{
    // The settings window closes at an execution's start; a failure is logged and the execution runs.
    int closes = 0;
    auto with_parts = environment();
    with_parts.companions = unavailable_companions({
        .hide_main_window = {},
        .close_settings_window = [&closes]() -> Result<> {
            if (++closes == 1)
                return {};
            return error_text("the window manager said no");
        },
    });
    ExecutionRunner runner(std::move(with_parts));
    runner.run(thread, request({ { "main.js", "output('done', true);" } }, { "main.js" }, "s1"), received);
    runner.run(thread, request({ { "main.js", "output('done', true);" } }, { "main.js" }, "s2"), received);
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(completion()["outputs"], Json({ { "done", true } }));
    auto const failed = find_logged("Failed to close the settings window: the window manager said no");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->level, "ERROR");

    // While the pause thread runs, the progress window learns that the filter failed: only movement pauses now.
    StartingHooks hooks;
    test::Events told;
    auto const parts = unavailable_companions(
        { .hide_main_window = {}, .progress_windows = std::make_shared<test::FakeProgressSystem>(told) }, {}, {},
        std::make_shared<input_filter::InputFilter>(&hooks));
    auto const context = std::make_shared<RpaContext>(RpaContext::Parts {});
    parts->start_input_filter(context);
    ASSERT_TRUE(parts->pauses_on_input());
    auto detection = parts->start_pause_detection(context);
    ASSERT_TRUE(detection) << detection.error().message;
    EXPECT_TRUE(told.wait_for("pauses on input"));
    EXPECT_FALSE(told.contains("pauses on movement"));
    context->note_cursor_moved();
    EXPECT_TRUE(told.wait_for("pauses on movement"));
    context->clock().finish();
    detection->join();
    parts->report_input_filter();
}

TEST_F(ExecutionTest, TheAgentsEnvironmentHasEveryPart)
{
    auto const agent = agent_environment(AppHandle(), nullptr,
        std::make_shared<api::ExecutionDispatcher>(app::host_operation_groups(nullptr)), nullptr, false);
    EXPECT_TRUE(agent.messages);
    EXPECT_TRUE(agent.make_backend);
    EXPECT_TRUE(agent.dispatcher);
    EXPECT_EQ(agent.prelude, prelude());
    EXPECT_EQ(agent.keys.execution, build_settings().execution_keys);
    EXPECT_EQ(agent.time_limit, configured_time_limit(build_settings()));
    EXPECT_TRUE(agent.companions);
    auto const made = agent.make_backend(received);
    EXPECT_TRUE(made);
}

// The execution thread around the run: the idle housekeeping comes after the finish delay.
class ForwardingServices final : public Executor, public RpaServices {
public:
    ForwardingServices(ExecutionRunner& runner, test::Events& events)
        : m_runner(runner)
        , m_events(events)
    {
    }
    void run(RpaThread& thread, json::Document data, http::TraceContext trace) override
    {
        m_runner.run(thread, std::move(data), std::move(trace));
        m_events.add("run returned");
    }
    void restore_windows(AppHandle const&, std::string_view reason) override
    {
        m_events.add(fmt::format("restore {}", reason));
    }
    void close_progress_windows(AppHandle const&) override { m_events.add("idle: close progress windows"); }
    void show_main_window(AppHandle const&) override { m_events.add("show main window"); }
    bool is_main_window_visible(AppHandle const&) override { return false; }
    void show_offer_window(AppHandle const&) override { }
    void upload_logs_now(AppHandle const&, std::chrono::seconds) override { }
    void install_update(AppHandle const&, InstallTrigger) override { }

private:
    ExecutionRunner& m_runner;
    test::Events& m_events;
};

TEST_F(ExecutionTest, TheAgentReturnsToIdleAfterTheFinishDelay)
{
    auto services = std::make_shared<ForwardingServices>(runner(), events);
    RpaThread idle_thread(RpaThreadOptions {
        .runner = services, .services = services, .app_data_folder = folder.path(), .finish_delay = 300ms });
    companions->thread = &idle_thread;
    AppHandle app;
    auto worker = NamedThread::start("rpa", [&](std::stop_token stop) { idle_thread.run(app, stop); });
    ASSERT_TRUE(worker);
    idle_thread.send(
        RpaCommand { RpaCommand::Execute { request({ { "main.js", "output('a', 1);" } }, { "main.js" }), received } });
    ASSERT_TRUE(events.wait_for("run returned"));
    auto const returned = std::chrono::steady_clock::now();
    ASSERT_TRUE(events.wait_for("restore action ended"));
    EXPECT_GE(std::chrono::steady_clock::now() - returned, 250ms);
    ASSERT_TRUE(events.wait_for("show main window"));
    EXPECT_LT(events.position("send computerApp.rpaExecutionCompleted"), events.position("restore action ended"));
    EXPECT_TRUE(events.contains("idle: close progress windows"));
    worker->request_stop();
    worker->join();
}

} // namespace
} // namespace larkspire::rpa
