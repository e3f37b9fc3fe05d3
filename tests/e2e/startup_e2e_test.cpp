// The whole agent's start and end: the real larkspire, signed in to the test backend, logs its banner and start-up
// lines in their order, writes its desktop entries, takes a second start with a larkspire:// link, and at its end
// removes its marker, saves its window's place (at the quit) and uploads its log.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "platform/process.h"
#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/private_keyring.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;

class StartUpEndToEnd : public test::AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(store_token("access-start", "refresh-start"));
        m_agent = std::make_unique<test::AgentProcess>(*m_backend,
            std::map<std::string, std::optional<std::string>> { { "LARKSPIRE_TEST_DRIVER", driver_socket() } });
    }

    std::string driver_socket() const { return (m_folder / "driver.sock").string(); }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> all;
        for (auto const& line : m_agent->log_lines())
            all.push_back(line["message"]);
        return all;
    }
    // The position of the first message that starts with `prefix`; the end when there is none.
    static std::ptrdiff_t position(std::vector<std::string> const& all, std::string_view prefix)
    {
        return std::ranges::find_if(all, [&](std::string const& message) { return message.starts_with(prefix); })
            - all.begin();
    }
    // What the agents uploaded to the backend, in order.
    std::vector<json> uploaded_entries() const
    {
        auto entries = m_backend->uploaded_log_entries();
        EXPECT_TRUE(entries) << entries.error().message;
        return entries ? *entries : std::vector<json> {};
    }
    // Whether a window titled with the product's name is mapped on the display.
    static bool main_window_shown()
    {
        std::vector<std::string> const arguments { "search", "--onlyvisible", "--name", "^Larkspire$" };
        auto const searched = platform::run_program("xdotool", arguments, 10s);
        return searched && searched->exit_code == 0;
    }
    fs::path config_home() const { return m_agent->home() / "config"; }
    fs::path data_home() const { return m_agent->home() / "data"; }

    test::TempFolder m_folder;
};

TEST_F(StartUpEndToEnd, StartsInOrderTakesASecondStartAndUploadsItsLogAtTheSignal)
{
    // The setting asks for the start at login.
    fs::create_directories(m_agent->data_folder());
    std::ofstream(m_agent->data_folder() / "settings.json") << R"({"autostart":true})";
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();

    auto const started = messages();
    auto const banner = position(started, "Starting Larkspire ");
    auto const listener = position(started, "IPC listener started on port ");
    auto const main_window = position(started, "Navigation to larkspire-app://localhost/index.html#/start");
    EXPECT_EQ(banner, 0) << m_agent->log_text();
    EXPECT_LT(banner, listener) << m_agent->log_text();
    EXPECT_LT(listener, main_window) << m_agent->log_text();
    EXPECT_LT(main_window, static_cast<std::ptrdiff_t>(started.size())) << m_agent->log_text();
    EXPECT_EQ(started[0],
        fmt::format("Starting Larkspire 2.0.8 (commit {}) linux with args [], admin: n/a, integrity: n/a, DPI "
                    "awareness: n/a",
            build_settings().short_commit()));
    EXPECT_TRUE(fs::exists(m_agent->data_folder() / "ipc.json"));

    // The desktop's entries: the start at login and the URL handler, both valid and starting this executable.
    auto const autostart = config_home() / "autostart" / "nl.larkspire.computerapp.desktop";
    auto const handler = data_home() / "applications" / "nl.larkspire.computerapp.desktop";
    for (auto const& entry : { autostart, handler }) {
        SCOPED_TRACE(entry.string());
        ASSERT_TRUE(fs::exists(entry));
        std::vector<std::string> const arguments { entry.string() };
        auto const validated = platform::run_program("desktop-file-validate", arguments, 20s);
        ASSERT_TRUE(validated) << validated.error().message;
        EXPECT_EQ(validated->output.find("error: "), std::string::npos) << validated->output;
        EXPECT_NE(
            test::read_text_file(entry).find(fmt::format("Exec=\"{}\"", fs::canonical(LARKSPIRE_BINARY).string())),
            std::string::npos)
            << test::read_text_file(entry);
    }
    std::ifstream mimeapps(config_home() / "mimeapps.list");
    std::string const defaults((std::istreambuf_iterator<char>(mimeapps)), std::istreambuf_iterator<char>());
    EXPECT_NE(defaults.find("x-scheme-handler/larkspire=nl.larkspire.computerapp.desktop"), std::string::npos)
        << defaults;

    // A second start with a link, while the main window is hidden: it hands its command line over and ends; the
    // first brings its window forward.
    test::AgentDriver driver(driver_socket());
    ASSERT_TRUE(driver.menu("close_window"));
    EXPECT_TRUE(test::wait_until([] { return !main_window_shown(); }, timeout));
    auto second = m_agent->start_again({ "larkspire://open/x?y=1&token=s3cret" }, m_folder / "second-stderr.txt");
    EXPECT_EQ(second->wait_for_exit(timeout), 0) << test::read_text_file(m_folder / "second-stderr.txt");
    ASSERT_TRUE(m_agent->wait_for_log_starting_with("Opened with [Url { scheme: \"larkspire\"")) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged(
        R"(Opened with [Url { scheme: "larkspire", username: "", password: None, host: Some("open"), port: None, path: "/x", query: Some("y=***&token=***"), fragment: None }])"))
        << "the query's values are masked";
    EXPECT_EQ(m_agent->log_text().find("s3cret"), std::string::npos);
    EXPECT_TRUE(test::wait_until(main_window_shown, timeout)) << "the main window didn't come forward";
    // A link with another argument after it is no link, but the window still comes forward.
    ASSERT_TRUE(driver.menu("close_window"));
    EXPECT_TRUE(test::wait_until([] { return !main_window_shown(); }, timeout));
    auto third = m_agent->start_again({ "larkspire://open", "more" }, m_folder / "third-stderr.txt");
    EXPECT_EQ(third->wait_for_exit(timeout), 0);
    EXPECT_TRUE(test::wait_until(main_window_shown, timeout)) << "the main window didn't come forward";

    // The end at a log-off: our marker goes, and the exit's upload takes the log, its last line included.
    EXPECT_EQ(m_agent->stop(timeout), 0) << m_agent->log_text();
    EXPECT_FALSE(fs::exists(m_agent->data_folder() / "ipc.json"));
    auto const uploaded = uploaded_entries();
    EXPECT_NE(
        std::ranges::find_if(uploaded,
            [](json const& entry) { return entry["message"] == "Exiting without a request of the app, on SIGTERM"; }),
        uploaded.end());
    EXPECT_EQ(std::ranges::count_if(
                  messages(), [](std::string const& message) { return message.starts_with("Opened with "); }),
        1);
}

TEST_F(StartUpEndToEnd, TheQuitSavesTheMainWindowsPlace)
{
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
    test::AgentDriver driver(driver_socket());
    (void)driver.invoke("main", "quit");
    EXPECT_EQ(m_agent->wait_for_exit(timeout), 0) << m_agent->log_text();
    auto const stored = json::parse(test::read_text_file(m_agent->data_folder() / "settings.json"), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << stored.dump();
    ASSERT_TRUE(stored.contains("mainWindow")) << stored.dump();
    EXPECT_EQ(stored["mainWindow"]["width"], 800) << stored.dump();
    EXPECT_EQ(stored["mainWindow"]["height"], 600) << stored.dump();
}

} // namespace
} // namespace larkspire
