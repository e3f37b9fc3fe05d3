// The test driver's socket with the pages' command dispatch behind it (no frame, no runtime), through the client
// that the end-to-end tests use.
#include "app/test_driver.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app/commands.h"
#include "framework/bridge.h"
#include "support/agent_driver.h"
#include "support/temp_folder.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "ok <reply>" or "error <text>", for comparisons.
std::string shown(Result<nlohmann::json> const& answer)
{
    return answer ? "ok " + answer->dump() : "error " + answer.error().message;
}

class TestDriverTest : public testing::Test {
protected:
    void listen(TestDriverCalls calls)
    {
        auto listening = TestDriver::listen(socket_path(), std::move(calls));
        ASSERT_TRUE(listening) << listening.error().message;
        m_driver = std::move(*listening);
    }
    // At-once commands through the real dispatch; the menu items are noted.
    void listen_with_dispatch()
    {
        listen({
            .invoke = [app = m_app](framework::Invoke invoke) { dispatch_command(app, std::move(invoke), nullptr); },
            .menu =
                [this](std::string item, std::function<void()> done) {
                    {
                        std::lock_guard lock(m_mutex);
                        m_menu_items.push_back(std::move(item));
                    }
                    done();
                },
        });
    }
    fs::path socket_path() const { return m_folder / "driver.sock"; }

    test::TempFolder m_folder;
    AppHandle m_app;
    std::mutex m_mutex;
    std::vector<std::string> m_menu_items;
    std::unique_ptr<TestDriver> m_driver;
};

TEST_F(TestDriverTest, CommandsGoThroughTheDispatchWithTheWindowsPermissions)
{
    listen_with_dispatch();
    struct Case {
        std::string window;
        std::string command;
        nlohmann::json arguments;
        std::string expected;
    };
    std::vector<Case> const cases {
        { "main", "get_pause_resume_seconds", nlohmann::json::object(), "ok 5" },
        { "progress-7-1", "get_pause_resume_seconds", nlohmann::json::object(), "ok 5" },
        { "browser", "get_pause_resume_seconds", nlohmann::json::object(),
            "error Command get_pause_resume_seconds is not allowed for the window browser" },
        { "main", "Quit", nlohmann::json::object(), "error Command Quit not found" },
    };
    test::AgentDriver driver(socket_path(), 10s);
    for (auto const& row : cases) {
        SCOPED_TRACE(row.window + " " + row.command);
        EXPECT_EQ(shown(driver.invoke(row.window, row.command, row.arguments)), row.expected);
    }
    // The argument check's rejection reaches the client whole.
    auto const rejected = driver.invoke("main", "open_permission_settings", { { "kind", "ScreenRecording" } });
    ASSERT_FALSE(rejected);
    EXPECT_NE(rejected.error().message.find("kind"), std::string::npos) << rejected.error().message;
    EXPECT_NE(rejected.error().message.find("open_permission_settings"), std::string::npos);
    ASSERT_TRUE(driver.menu("log_out"));
    std::lock_guard lock(m_mutex);
    EXPECT_EQ(m_menu_items, std::vector<std::string> { "log_out" });
}

TEST_F(TestDriverTest, LinesItCantReadAreAnsweredAndTheConnectionGoesOn)
{
    listen_with_dispatch();
    test::AgentDriver driver(socket_path(), 10s);
    for (std::string const line : { R"(not json)", R"([1])", R"({"window":"main"})",
             R"({"window":"main","command":"quit","arg":{}})", R"({"window":"main","command":"quit","args":[]})",
             R"({"menu":7})", R"({"menu":"log_out","window":"main"})" }) {
        SCOPED_TRACE(line);
        auto const answer = driver.exchange(line);
        ASSERT_TRUE(answer) << answer.error().message;
        auto const parsed = nlohmann::json::parse(*answer);
        ASSERT_TRUE(parsed.contains("error")) << *answer;
        EXPECT_TRUE(parsed["error"].get<std::string>().starts_with("Failed to read the test driver's request"));
    }
    EXPECT_EQ(shown(driver.invoke("main", "get_pause_resume_seconds")), "ok 5");
    EXPECT_TRUE(m_menu_items.empty());
}

TEST_F(TestDriverTest, ATooLongLineIsAnsweredAndEndsTheConnection)
{
    listen_with_dispatch();
    test::AgentDriver driver(socket_path(), 10s);
    auto const answer = driver.exchange(std::string(framework::max_call_size + 10, 'x'));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_NE(answer->find("longer than"), std::string::npos) << *answer;
    auto const next = driver.exchange("{}");
    ASSERT_FALSE(next);
    // The client connects again for the next call.
    EXPECT_EQ(shown(driver.invoke("main", "get_pause_resume_seconds")), "ok 5");
}

TEST_F(TestDriverTest, LateAnswersKeepTheirOrderAndThoseAfterTheEndAreDropped)
{
    // Each call is answered from another thread after a while, the first one slowest, as task commands are.
    std::vector<std::jthread> repliers;
    std::mutex repliers_mutex;
    listen({
        .invoke =
            [&](framework::Invoke invoke) {
                auto const delay = invoke.arguments.value("delayMs", 0);
                std::lock_guard lock(repliers_mutex);
                repliers.emplace_back([invoke = std::move(invoke), delay] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    invoke.reply(nlohmann::ordered_json(invoke.command));
                });
            },
        .menu = [](std::string, std::function<void()> done) { done(); },
    });
    test::AgentDriver first(socket_path(), 10s);
    test::AgentDriver second(socket_path(), 10s);
    EXPECT_EQ(shown(first.invoke("main", "one", { { "delayMs", 200 } })), R"(ok "one")");
    EXPECT_EQ(shown(second.invoke("main", "two")), R"(ok "two")");
    EXPECT_EQ(shown(first.invoke("main", "three")), R"(ok "three")");

    // A reply that comes after the driver has gone changes nothing.
    std::thread waiting([&] { (void)second.invoke("main", "late", { { "delayMs", 300 } }); });
    std::this_thread::sleep_for(100ms);
    m_driver.reset();
    waiting.join();
    EXPECT_FALSE(fs::exists(socket_path()));
    std::lock_guard lock(repliers_mutex);
    repliers.clear();
}

TEST_F(TestDriverTest, TheSocketIsTheUsersOwnAndReplacesOnlyAStaleSocket)
{
    std::ofstream(socket_path()) << "not a socket";
    auto refused = TestDriver::listen(socket_path(), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("something other than a socket"), std::string::npos);
    fs::remove(socket_path());

    listen_with_dispatch();
    m_driver.reset();
    // A socket left behind (bound, never removed) is replaced.
    {
        auto stale = TestDriver::listen(socket_path(), {});
        ASSERT_TRUE(stale);
        // Released without cleaning up: its file stays as an ended agent's would.
        fs::rename(socket_path(), m_folder / "kept.sock");
        stale->reset();
        fs::rename(m_folder / "kept.sock", socket_path());
    }
    listen_with_dispatch();
    struct stat status { };
    ASSERT_EQ(::stat(socket_path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can try the socket as another user";
    // With the modes opened up, another user reaches the socket but is refused unanswered.
    fs::permissions(m_folder.path(), fs::perms::others_exec, fs::perm_options::add);
    ASSERT_EQ(::chmod(socket_path().c_str(), 0666), 0);
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(3);
        test::AgentDriver driver(socket_path(), 5s);
        auto const answer = driver.invoke("main", "get_pause_resume_seconds");
        if (answer)
            ::_exit(1);
        // Connected, then closed on (the write may meet the closed connection first).
        bool const refused = answer.error().message.find("closed the connection") != std::string::npos
            || answer.error().message.find("Broken pipe") != std::string::npos
            || answer.error().message.find("reset by peer") != std::string::npos;
        ::_exit(refused ? 0 : 2);
    }
    int status_code = 0;
    ASSERT_EQ(::waitpid(child, &status_code, 0), child);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << status_code;
}

} // namespace
} // namespace larkspire::app
