// The main road of the whole agent: the real larkspire on the test display, signed in to the test backend with a
// stored token in a keyring of this process's own, receives signed rpaExec messages, runs their scripts and
// sends each completion back, which the backend confirms. Successful, failing, timed-out, stopped, tampered and
// half-sent executions, each completion checked whole.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/screen_capture.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;
constexpr std::string_view completion_event = "computerApp.rpaExecutionCompleted";

// What a completion holds when the execution recorded nothing.
json completion(std::string const& id, json error = nullptr, json error_name = nullptr, json outputs = json::object())
{
    return {
        { "browser_extension_versions", json::object() },
        { "checklist", json::array() },
        { "error", std::move(error) },
        { "error_name", std::move(error_name) },
        { "execution_id", id },
        { "messages", json::array() },
        { "outputs", std::move(outputs) },
    };
}

json script(std::string path, std::string code)
{
    return { { "path", std::move(path) }, { "code", std::move(code) } };
}

struct AgentOptions {
    std::optional<double> time_limit_seconds = std::nullopt; // The developer configuration's execution time limit.
    bool driven = false;                                     // With the test driver on driver_socket().
    // On a display of its own, where no other test's windows come and go: for tests that look at the screen.
    bool own_display = false;
};

class ExecutionEndToEnd : public test::PrivateKeyringTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PrivateKeyringTest::SetUp());
        auto started = test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
    }
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
        }
        m_display.reset(); // After the agent that draws on it.
        platform::linux::SecretServiceCredentials store;
        (void)auth::credentials::remove(store, build_settings().identifier, auth::credentials::accounts::auth_token);
    }

    // The agent signed in with a token pair the backend issued, connected and subscribed.
    void start_agent(AgentOptions options = {})
    {
        if (options.own_display) {
            auto display = test::PrivateDisplay::start();
            ASSERT_TRUE(display) << display.error().message;
            m_display = std::move(*display);
        }
        platform::linux::SecretServiceCredentials store;
        auto const stored = test::store_issued_token(*m_backend, store, "access-e2e", "refresh-e2e");
        ASSERT_TRUE(stored) << stored.error().message;

        fs::path config = m_backend->developer_config();
        if (options.time_limit_seconds) {
            auto developer = json::parse(test::read_text_file(config));
            developer["durations"] = { { "executionTimeLimitSeconds", *options.time_limit_seconds } };
            config = m_folder / "developer.json";
            std::ofstream(config) << developer.dump();
        }
        std::map<std::string, std::optional<std::string>> environment;
        if (options.driven)
            environment.emplace("LARKSPIRE_TEST_DRIVER", driver_socket().string());
        m_agent = std::make_unique<test::AgentProcess>(config, std::move(environment));
        m_agent->start();
        ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
        bool const subscribed = test::wait_until(
            [&] {
                auto connections = m_backend->control("GET", "/link/connections");
                if (!connections)
                    return false;
                for (auto const& connection : (*connections)["connections"]) {
                    if (connection.value("subscribed", false) && connection["closedMs"].is_null())
                        return true;
                }
                return false;
            },
            timeout);
        ASSERT_TRUE(subscribed) << m_agent->log_text();
    }

    fs::path driver_socket() const { return m_folder / "driver.sock"; }

    // Queues the rpaExec with the request signed by the backend; gives its execution id.
    std::string send_execution(json request)
    {
        auto sent = m_backend->control("POST", "/executions", request);
        EXPECT_TRUE(sent) << sent.error().message;
        return sent ? (*sent)["executionId"].get<std::string>() : std::string();
    }

    // The data of the execution's completion as the backend received it; null when none came within the wait.
    json received_completion(std::string const& id)
    {
        auto received = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", id));
        if (!received)
            return nullptr;
        EXPECT_EQ((*received)["times"], 1) << "the completion was sent again";
        return (*received)["data"];
    }

    // The backend's reply confirmed every completion: the agent no longer keeps one for a resend.
    bool completions_confirmed() const
    {
        return test::wait_until(
            [&] { return !fs::exists(m_agent->data_folder() / "unconfirmed_completions.json"); }, timeout);
    }

    // The screen once it has stopped changing: two captures a second apart that are alike.
    Result<test::ScreenCapture> settled_screen() const
    {
        auto last = TRY(test::capture_screen(m_folder.path()));
        for (int attempt = 0; attempt < 30; ++attempt) {
            std::this_thread::sleep_for(1s);
            auto next = TRY(test::capture_screen(m_folder.path()));
            if (next.rgb == last.rgb)
                return next;
            last = std::move(next);
        }
        return failure("capture the screen", "it kept changing for 30 s");
    }

    test::TempFolder m_folder;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::AgentProcess> m_agent;
};

TEST_F(ExecutionEndToEnd, ScriptsThatImportEachOtherReportTheirOutputsMessagesAndChecklist)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    auto const id = send_execution({
        { "scripts",
            {
                script("main.js", R"(import { greet, countTo } from "./lib/words.js";

const name = input("name");
const times = input("times", { type: "number" });
log.info(greet(name));
let rounds = 0;
const finished = loop(10, () => {
    rounds += 1;
    log.debug(`round ${rounds}`);
    return rounds === times;
}, { iterationMinimumSeconds: 0 });
output("greeting", greet(name));
output("rounds", { finished, rounds, numbers: countTo(rounds) });
message(`Klaar voor ${name}`);
message("Controleer de uitvoer", { level: "warning", config: ["mailbox", "archive"] });
checklist("opened", "done");
checklist("sent", "skipped", "Geen post vandaag");
checklist("opened", "warning", "Tweede poging");
)"),
                script("lib/words.js", R"(export const greet = (name) => `Hallo ${name}`;
export function countTo(last) {
    const numbers = [];
    for (let number = 1; number <= last; number += 1)
        numbers.push(number);
    return numbers;
}
)"),
            } },
        { "scriptsToRun", { "main.js" } },
        { "input", { { "name", "wereld" }, { "times", 3 } } },
    });
    ASSERT_FALSE(id.empty());

    auto expected = completion(id, nullptr, nullptr,
        { { "greeting", "Hallo wereld" },
            { "rounds", { { "finished", true }, { "rounds", 3 }, { "numbers", { 1, 2, 3 } } } } });
    expected["messages"] = {
        { { "featureConfigKeys", nullptr }, { "level", "info" }, { "text", "Klaar voor wereld" } },
        { { "featureConfigKeys", { "mailbox", "archive" } }, { "level", "warning" },
            { "text", "Controleer de uitvoer" } },
    };
    // One report per key, where the key was first reported, with its last status and note.
    expected["checklist"] = {
        { { "key", "opened" }, { "note", "Tweede poging" }, { "status", "warning" } },
        { { "key", "sent" }, { "note", "Geen post vandaag" }, { "status", "skipped" } },
    };
    EXPECT_EQ(received_completion(id), expected) << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());

    // On the wire the members come in ascending byte order, compact.
    auto const frames
        = m_backend->control("GET", fmt::format("/link/received?event={}&transport=ws", completion_event));
    ASSERT_TRUE(frames) << frames.error().message;
    ASSERT_EQ((*frames)["received"].size(), 1u) << frames->dump();
    EXPECT_NE(
        (*frames)["received"][0]["text"].get<std::string>().find("\"data\":" + expected.dump()), std::string::npos)
        << (*frames)["received"][0]["text"];

    // The execution's own entries are kept for the upload, apart from the agent's log file.
    EXPECT_TRUE(m_agent->wait_for_log_starting_with(fmt::format("Execution {} ended with ", id)))
        << m_agent->log_text();
}

TEST_F(ExecutionEndToEnd, FailedExecutionsReportTheirErrorAndWhatTheyStoredBefore)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    struct Case {
        std::string name;
        json request;
        std::string error;
        std::string error_name;
        json outputs;
    };
    std::vector<Case> const cases {
        { "a UserError",
            { { "scripts",
                { script("main.js",
                    "output(\"step\", \"formulier\");\n"
                    "throw new UserError(\"Het formulier is niet gevonden\");\n") } } },
            "Het formulier is niet gevonden", "UserError", { { "step", "formulier" } } },
        { "an import of a script that was not sent",
            { { "scripts",
                { script("main.js", "import { helper } from \"./lib/absent.js\";\nhelper();\n"),
                    script("lib/present.js", "export const helper = () => 1;\n") } } },
            "Error loading module 'lib/absent.js': the script was not sent with the execution", "ReferenceError",
            json::object() },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const id = send_execution(row.request);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(received_completion(id), completion(id, row.error, row.error_name, row.outputs))
            << m_agent->log_text();
    }
    EXPECT_TRUE(completions_confirmed());
}

TEST_F(ExecutionEndToEnd, ATamperedScriptIsAnsweredWithoutAnythingOfTheExecutionStarting)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .own_display = true }));
    auto const before = settled_screen();
    ASSERT_TRUE(before) << before.error().message;
    ASSERT_FALSE(before->is_uniform()) << "the main window is not on the screen";
    auto const id = send_execution({
        { "scripts", { script("main.js", "output(\"ran\", true);\n") } },
        { "tamper", "code" },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id),
        completion(id, "RPA signature verification failed for scripts main.js", "InternalError"))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
    // Nothing of the execution began: no log of its own, and the desktop as it was (no window hidden, none shown).
    EXPECT_FALSE(m_agent->logged_starting_with(fmt::format("Execution {} started", id))) << m_agent->log_text();
    auto const after = settled_screen();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->rgb == before->rgb) << "the screen changed";
}

TEST_F(ExecutionEndToEnd, AScriptPastTheTimeLimitIsStopped)
{
    ASSERT_NO_FATAL_FAILURE(start_agent({ .time_limit_seconds = 2 }));
    // A loop that never calls the host: only the engine's interrupt check can end it.
    auto const id = send_execution({
        { "scripts", { script("main.js", "output(\"started\", true);\nfor (;;) {}\n") } },
    });
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(received_completion(id),
        completion(id, "Stopped after the execution ran for 2 seconds", "InternalError", { { "started", true } }))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
}

TEST_F(ExecutionEndToEnd, TheStopCommandOfAPageStopsTheRunningScript)
{
    // The main window makes way for the script and comes back after it.
    ASSERT_NO_FATAL_FAILURE(start_agent({ .driven = true, .own_display = true }));
    // The script fetches an input from the backend before its long sleep, so the test knows when it runs; the stop
    // may come while the fetch is still answered.
    std::string const id = "0f3a4c1e-7a53-4c6e-9d47-2b8e6f0c5a91";
    std::string const gate = fmt::format("/api/v1/computerapp/rpaexecution/{}/input/gate", id);
    auto const scripted = m_backend->script(json { { "path", gate }, { "method", "GET" }, { "json", "open" } });
    ASSERT_TRUE(scripted) << scripted.error().message;
    ASSERT_FALSE(send_execution({
                                    { "executionId", id },
                                    { "scripts",
                                        { script("main.js",
                                            "output(\"started\", true);\n"
                                            "input(\"gate\");\n"
                                            "sleep(60);\n"
                                            "output(\"finished\", true);\n") } },
                                    { "input", { { "gate", { { "__s3", "gate.json" } } } } },
                                })
                     .empty());
    auto const fetched = m_backend->wait_for_requests(fmt::format("method=GET&path={}", gate), 1, timeout);
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->size(), 1u) << m_agent->log_text();
    auto const during = settled_screen();
    ASSERT_TRUE(during) << during.error().message;
    EXPECT_TRUE(during->is_uniform()) << "the main window stays on the screen while the script runs";

    test::AgentDriver driver(driver_socket());
    auto const stopped = driver.invoke("main", "stop_execution");
    ASSERT_TRUE(stopped) << stopped.error().message;
    EXPECT_EQ(*stopped, nullptr);
    EXPECT_EQ(received_completion(id),
        completion(id, "Uitvoering gestopt door gebruiker", "ExecutionStopped", { { "started", true } }))
        << m_agent->log_text();
    EXPECT_TRUE(completions_confirmed());
    // Idle again 4 s after the end, the agent shows its main window.
    bool const shown = test::wait_until(
        [&] {
            auto screen = test::capture_screen(m_folder.path());
            return screen && !screen->is_uniform();
        },
        timeout);
    EXPECT_TRUE(shown) << "the main window did not come back";
}

} // namespace
} // namespace larkspire
