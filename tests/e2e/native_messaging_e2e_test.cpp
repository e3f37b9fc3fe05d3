// Chromium with our test extension starts the executable as its native host through the manifest that the
// registration wrote; a listener in the test plays the agent.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "base/random.h"
#include "native_messaging/listener.h"
#include "native_messaging/registration.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "platform/linux/xdg_folders.h"
#include "support/chromium.h"
#include "support/temp_folder.h"

namespace larkspire::native_messaging {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// About 5 MB of text that the HTML serialiser gives back as it is: ASCII and two- and three-byte characters,
// with a line break now and then.
std::string page_body(std::size_t bytes)
{
    std::string const pattern = "Larkspire \xc3\xa9t\xc3\xa9 \xe2\x82\xac 0123456789 abcdefghij\n";
    std::string body;
    while (body.size() < bytes)
        body += pattern;
    return body;
}

class ChromiumNativeMessaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto settings = configured_build_settings();
        settings.chrome_extension_id = settings.edge_extension_id = test::test_extension_id;
        registration::register_executable(LARKSPIRE_BINARY, settings, folders, hosts);
        ASSERT_TRUE(
            std::filesystem::exists(temp / "config/chromium/NativeMessagingHosts/nl.larkspire.native_messaging.json"));

        json config { { "backendUrl", "https://localhost:8443" }, { "staticHost", nullptr },
            { "backendPin", std::string(64, 'a') }, { "staticPin", std::string(64, 'b') },
            { "trustedCa", (temp / "ca.pem").string() }, { "hosts", json::array() },
            { "extensionIds",
                { { "chrome", test::test_extension_id }, { "edge", test::test_extension_id },
                    { "firefox", "larkspire-test@example.org" } } } };
        std::ofstream(temp / "developer.json") << config.dump();

        ListenerKey key;
        random_bytes(key);
        listener = std::make_shared<IpcListener>(key);
        auto socket = platform::LoopbackListener::bind_ephemeral();
        ASSERT_TRUE(ipc::write_marker(folders, *socket->port(), key));
        std::thread([socket = std::move(*socket), listener = listener]() mutable {
            listener::accept_loop(std::move(socket), listener);
        }).detach();
    }
    void start_browser(std::string const& url)
    {
        browser = std::make_unique<test::Chromium>(std::filesystem::path(LARKSPIRE_SOURCE_DIR) / "tests/extension",
            temp / "config/chromium", std::vector<std::string> { url },
            std::map<std::string, std::string> { { "XDG_CONFIG_HOME", (temp / "config").string() },
                { "XDG_DATA_HOME", (temp / "data").string() },
                { "LARKSPIRE_DEVELOPER_CONFIG", (temp / "developer.json").string() } },
            temp / "chromium.log");
    }
    std::vector<std::string> host_log() const
    {
        std::vector<std::string> messages;
        std::istringstream lines(test::read_text_file(folders.app_data_folder() / "logs.jsonl"));
        for (std::string line; std::getline(lines, line);)
            messages.push_back(json::parse(line).at("message").get<std::string>());
        return messages;
    }

    test::TempFolder temp;
    platform::linux::XdgFolders folders { configured_build_settings().identifier,
        { (temp / "data").string(), std::nullopt, temp.path() } };
    platform::linux::XdgBrowserHosts hosts { (temp / "config").string(), (temp / "home").string(), temp / "root" };
    std::shared_ptr<IpcListener> listener;
    std::unique_ptr<test::Chromium> browser;
};

TEST_F(ChromiumNativeMessaging, QueryTabsAndAFiveMegabytePageTravelThroughTheHost)
{
    std::string const body = page_body(5'000'000);
    std::string const page = "<html><head></head><body><pre>" + body + "</pre></body></html>";
    test::PageServer server(page);
    auto const url = fmt::format("http://127.0.0.1:{}/page.html", server.port());
    start_browser(url);

    ASSERT_TRUE(test::wait_until([&] { return listener->extension_version(BrowserType::Chromium) == "1.0.0"; }, 60s))
        << test::read_text_file(temp / "chromium.log");

    // The tab is there once the page has loaded far enough for the tab to carry its URL.
    std::optional<Reply> tabs;
    auto const pattern = fmt::format("^http://127\\.0\\.0\\.1:{}/", server.port());
    ASSERT_TRUE(test::wait_until(
        [&] {
            tabs = listener->request(BrowserType::Chromium, "query_tabs", { { "url_patterns", { pattern } } }, 20s);
            return *tabs && (*tabs)->data.is_array() && (*tabs)->data.size() == 1
                && (*tabs)->data[0].value("url", "") == url;
        },
        60s))
        << (*tabs ? (*tabs)->data.dump() : tabs->error().text);
    auto const tab_id = (*tabs)->data[0]["id"];

    std::optional<Reply> html;
    ASSERT_TRUE(test::wait_until(
        [&] {
            html = listener->request(BrowserType::Chromium, "browser_code",
                { { "method", "getPageHtml" }, { "args", { tab_id } }, { "timeout_ms", 20000 } }, 60s);
            return *html && (*html)->data["result"].is_string()
                && (*html)->data["result"].get_ref<std::string const&>().size() >= page.size();
        },
        60s))
        << (*html ? (*html)->data.dump().substr(0, 200) : html->error().text);
    EXPECT_TRUE((*html)->data["result"] == page) << "the page is rebuilt exactly";
    auto const log = host_log();
    EXPECT_TRUE(std::ranges::any_of(log, [](auto const& line) { return line.starts_with("Reassembled "); }));

    // The agent's own large message goes to the extension in chunks and comes back whole.
    std::string const large = page_body(1'500'000);
    auto const echo = listener->request(
        BrowserType::Chromium, "browser_code", { { "method", "echo" }, { "args", { large } } }, 60s);
    ASSERT_TRUE(echo) << echo.error().text;
    EXPECT_TRUE(echo->data["result"] == json::array({ large }));
    auto const log_after = host_log();
    EXPECT_TRUE(std::ranges::any_of(log_after, [](auto const& line) {
        return line.starts_with("Chunking message ") && line.find("(browser_code) into 4 chunks") != std::string::npos;
    }));
}

} // namespace
} // namespace larkspire::native_messaging
