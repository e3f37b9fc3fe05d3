// The whole agent's exit: the real larkspire, signed in to the test backend and connected, ends with exit code 0
// on a termination signal and on the quit command, having stopped what it started (a running execution too) and
// written the exit's lines to its log.
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/private_keyring.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;
constexpr char signal_exit_line[] = "Exiting without a request of the app, on SIGTERM";

class ExitEndToEnd : public test::AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(store_token("access-exit", "refresh-exit"));
    }

    // A new agent, in a home of its own, signed in with the stored token and connected.
    void start_agent()
    {
        ++m_starts;
        m_agent = std::make_unique<test::AgentProcess>(*m_backend,
            std::map<std::string, std::optional<std::string>> { { "LARKSPIRE_TEST_DRIVER", driver_socket() } });
        m_agent->start();
        ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
    }
    std::string driver_socket() const { return (m_agent_folder / fmt::format("driver-{}.sock", m_starts)).string(); }

    // The log's messages from the first one equal to `first` on; empty when none is.
    std::vector<std::string> messages_from(std::string_view first) const
    {
        std::vector<std::string> messages;
        for (auto const& line : m_agent->log_lines()) {
            auto const& message = line["message"].get_ref<std::string const&>();
            if (message == first || !messages.empty())
                messages.push_back(message);
        }
        return messages;
    }

    // What the agents uploaded to the backend, in order.
    std::vector<json> uploaded_entries() const
    {
        auto entries = m_backend->uploaded_log_entries();
        EXPECT_TRUE(entries) << entries.error().message;
        return entries ? *entries : std::vector<json> {};
    }

    test::TempFolder m_agent_folder;
    int m_starts = 0;
};

TEST_F(ExitEndToEnd, TheSignalAndTheQuitCommandEndTheConnectedAgentWithCodeZeroAndItsExitLines)
{
    struct Case {
        std::string name;
        std::function<std::optional<int>()> end;
        std::vector<std::string> last_lines;
    };
    std::vector<Case> const cases {
        { "SIGTERM", [this] { return m_agent->stop(timeout); }, { signal_exit_line } },
        { "quit",
            [this]() -> std::optional<int> {
                test::AgentDriver driver(driver_socket());
                // The agent may end before its answer goes out: then the connection closes without one.
                auto const quit = driver.invoke("main", "quit");
                if (!quit) {
                    EXPECT_TRUE(quit.error().message.ends_with("the agent closed the connection"))
                        << quit.error().message;
                }
                return m_agent->wait_for_exit(timeout);
            },
            { "Quitting from the update window", "Exit requested with code 0", "Exiting" } },
    };
    for (auto const& exit : cases) {
        SCOPED_TRACE(exit.name);
        ASSERT_NO_FATAL_FAILURE(start_agent());
        EXPECT_TRUE(std::filesystem::exists(m_agent->data_folder() / "ipc.json"));
        auto const code = exit.end();
        EXPECT_EQ(code, 0) << m_agent->log_text();
        EXPECT_FALSE(std::filesystem::exists(m_agent->data_folder() / "ipc.json")) << "the agent's own marker goes";
        // The exit's lines once each, in their order; the tasks still running until the stop (the connection's
        // among them) log between and after them.
        std::vector<std::string> exit_lines;
        for (auto const& message : messages_from(exit.last_lines.front())) {
            if (std::ranges::find(exit.last_lines, message) != exit.last_lines.end())
                exit_lines.push_back(message);
        }
        EXPECT_EQ(exit_lines, exit.last_lines) << m_agent->log_text();
        // The exit's upload took the exit's lines to the backend.
        auto const uploaded = uploaded_entries();
        EXPECT_NE(std::ranges::find_if(
                      uploaded, [&](json const& entry) { return entry["message"] == exit.last_lines.back(); }),
            uploaded.end())
            << m_agent->log_text();
        // The lines left in the files were written whole, not cut by the end of the process.
        std::string text;
        for (auto const& file : { m_agent->uploading_file(), m_agent->log_file() }) {
            if (std::filesystem::exists(file))
                text += test::read_text_file(file);
        }
        EXPECT_TRUE(text.empty() || text.ends_with('\n'));
        EXPECT_EQ(static_cast<std::size_t>(std::ranges::count(text, '\n')), m_agent->file_lines().size())
            << "a line of the log is not a whole entry";
        EXPECT_EQ(m_agent->standard_error().find("runtime error"), std::string::npos) << m_agent->standard_error();
    }
}

TEST_F(ExitEndToEnd, TheSignalStopsARunningExecutionBeforeTheAgentEnds)
{
    ASSERT_NO_FATAL_FAILURE(start_agent());
    // The script fetches an input before its long sleep, so the test knows when it runs; its time limit is far off.
    std::string const id = "5d0c7b2e-93f1-4a8e-b6c4-1e2f3a4b5c6d";
    std::string const gate = fmt::format("/api/v1/computerapp/rpaexecution/{}/input/gate", id);
    // The backend takes no logs, so that every entry stays in the files, where the test counts them.
    auto const scripted = m_backend->script(json::array({ { { "path", gate }, { "method", "GET" }, { "json", "open" } },
        { { "path", "/api/v1/computerapp/logs" }, { "count", -1 }, { "status", 503 }, { "body", "" } } }));
    ASSERT_TRUE(scripted) << scripted.error().message;
    auto const sent = m_backend->control("POST", "/executions",
        json {
            { "executionId", id },
            { "scripts",
                { { { "path", "main.js" },
                    { "code", "input(\"gate\");\nsleep(600);\noutput(\"finished\", true);\n" } } } },
            { "input", { { "gate", { { "__s3", "gate.json" } } } } },
        });
    ASSERT_TRUE(sent) << sent.error().message;
    auto const fetched = m_backend->wait_for_requests(fmt::format("method=GET&path={}", gate), 1, timeout);
    ASSERT_TRUE(fetched) << fetched.error().message;
    ASSERT_EQ(fetched->size(), 1u) << m_agent->log_text();

    EXPECT_EQ(m_agent->stop(timeout), 0) << m_agent->log_text();
    // Logged while the execution kept the process's entries in memory, they reached the file all the same.
    auto const after_exit = messages_from(signal_exit_line);
    ASSERT_FALSE(after_exit.empty()) << m_agent->log_text();
    EXPECT_NE(std::ranges::find(after_exit, fmt::format("Stopping execution {} (User)", id)), after_exit.end())
        << m_agent->log_text();
    // Every entry that the execution kept in memory is in the file: as many as its end notice counted. The
    // upload's notices of the refused uploads went straight to the file.
    std::size_t kept = 0;
    std::optional<std::size_t> counted;
    std::string const end_notice = fmt::format("Execution {} ended with ", id);
    for (auto const& line : m_agent->file_lines()) {
        auto const& message = line["message"].get_ref<std::string const&>();
        if (message.starts_with(end_notice))
            counted = std::stoul(message.substr(end_notice.size()));
        else if (line["rpaExecutionId"] == id && line["loggerName"] != "log_upload"
            && !message.starts_with(fmt::format("Execution {} started", id)))
            ++kept;
    }
    ASSERT_TRUE(counted) << m_agent->log_text();
    EXPECT_EQ(kept, *counted) << m_agent->log_text();
}

} // namespace
} // namespace larkspire
