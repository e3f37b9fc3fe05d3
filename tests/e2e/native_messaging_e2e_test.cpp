// Chromium with our test extension starts the executable as its native host through the manifest that the
// registration wrote; a listener in the test plays the agent.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "native_messaging/listener.h"
#include "support/chromium_session.h"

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
    test::ChromiumSession session { LARKSPIRE_BINARY, std::filesystem::path(LARKSPIRE_SOURCE_DIR) / "tests/extension" };
    std::shared_ptr<IpcListener> const& listener = session.listener;
};

TEST_F(ChromiumNativeMessaging, QueryTabsAndAFiveMegabytePageTravelThroughTheHost)
{
    std::string const body = page_body(5'000'000);
    std::string const page = "<html><head></head><body><pre>" + body + "</pre></body></html>";
    test::PageServer server(page);
    auto const url = fmt::format("http://127.0.0.1:{}/page.html", server.port());
    ASSERT_TRUE(std::filesystem::exists(
        session.temp / "config/chromium/NativeMessagingHosts/nl.larkspire.native_messaging.json"));
    session.start_browser(url);

    ASSERT_TRUE(test::wait_until([&] { return listener->extension_version(BrowserType::Chromium) == "1.0.0"; }, 60s))
        << test::read_text_file(session.temp / "chromium.log");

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
    auto const tab_id = (*tabs)->data[0]["tabId"];

    std::optional<Reply> html;
    ASSERT_TRUE(test::wait_until(
        [&] {
            html = listener->request(BrowserType::Chromium, "browser_code",
                { { "method", "getPageHtml" }, { "args", { tab_id } }, { "timeout_ms", 20000 } }, 60s);
            return *html && (*html)->data.is_string()
                && (*html)->data.get_ref<std::string const&>().size() >= page.size();
        },
        60s))
        << (*html ? (*html)->data.dump().substr(0, 200) : html->error().text);
    EXPECT_TRUE((*html)->data == page) << "the page is rebuilt exactly";
    auto const log = session.host_log();
    EXPECT_TRUE(std::ranges::any_of(log, [](auto const& line) { return line.starts_with("Reassembled "); }));

    // The agent's own large message goes to the extension in chunks and comes back whole.
    std::string const large = page_body(1'500'000);
    auto const echo = listener->request(
        BrowserType::Chromium, "browser_code", { { "method", "echo" }, { "args", { large } } }, 60s);
    ASSERT_TRUE(echo) << echo.error().text;
    EXPECT_TRUE(echo->data == json::array({ large }));
    auto const log_after = session.host_log();
    EXPECT_TRUE(std::ranges::any_of(log_after, [](auto const& line) {
        return line.starts_with("Chunking message ") && line.find("(browser_code) into 4 chunks") != std::string::npos;
    }));
}

} // namespace
} // namespace larkspire::native_messaging
