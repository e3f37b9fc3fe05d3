// Chromium with our test extension, whose native messaging is not registered, pairs with a localhost bridge in
// the test: the token is made through the bridge and pair.html opened in Chromium directly (through its DevTools
// endpoint, once the extension runs: a page on the command line opens before the extension has loaded and stays
// blank); the paired extension then answers the agent's requests over the bridge, and the used token can't pair
// again.

#include <cctype>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/bridge_fixture.h"
#include "support/chromium.h"

namespace larkspire::native_messaging::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One request to Chromium's DevTools HTTP endpoint; the whole answer, empty when it can't be reached.
std::string devtools(std::uint16_t port, std::string const& method, std::string const& path)
{
    auto connection = platform::LoopbackConnection::connect(port);
    if (!connection)
        return {};
    auto const request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (!connection->set_receive_timeout(5s) || !connection->write_all(std::as_bytes(std::span(request))))
        return {};
    // The endpoint may keep the connection open: the answer ends with its Content-Length.
    std::string answer;
    std::byte buffer[4096];
    while (true) {
        auto const header_end = answer.find("\r\n\r\n");
        if (header_end != std::string::npos) {
            auto const length_at = answer.find("Content-Length: ");
            if (length_at != std::string::npos && length_at < header_end
                && answer.size() >= header_end + 4 + std::stoul(answer.substr(length_at + 16)))
                return answer;
        }
        auto const count = connection->read_some(buffer);
        if (!count || *count == 0)
            return answer;
        answer.append(reinterpret_cast<char const*>(buffer), *count);
    }
}

std::string url_encoded(std::string_view text)
{
    std::string encoded;
    for (char const character : text) {
        if (std::isalnum(static_cast<unsigned char>(character)) || std::string_view("-._~:/").contains(character))
            encoded += character;
        else
            encoded += fmt::format("%{:02X}", static_cast<unsigned char>(character));
    }
    return encoded;
}

TEST_F(BridgeTest, ChromiumPairsThroughPairHtmlAndAnswersOverTheBridge)
{
    auto cfg = config();
    cfg.extension_id = larkspire::test::test_extension_id;
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    auto const token = bridge->make_pairing_token();
    auto const url = bridge::pairing_url(cfg.extension_id, bridge->port(), token);
    larkspire::test::TempFolder browser_folder;
    auto const log = browser_folder.path() / "chromium.log";
    auto const profile = browser_folder.path() / "profile";
    larkspire::test::Chromium chromium(std::filesystem::path(LARKSPIRE_SOURCE_DIR) / "tests/extension", profile,
        { "--remote-debugging-port=0" }, {}, log);
    std::uint16_t devtools_port = 0;
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] {
            std::ifstream file(profile / "DevToolsActivePort");
            return static_cast<bool>(file >> devtools_port)
                && devtools(devtools_port, "GET", "/json/list").contains("/background.js");
        },
        60s))
        << larkspire::test::read_text_file(log);
    ASSERT_TRUE(devtools(devtools_port, "PUT", "/json/new?" + url_encoded(url)).contains("pair.html"));

    ASSERT_TRUE(
        larkspire::test::wait_until([&] { return listener->extension_version(BrowserType::Chrome) == "1.0.0"; }, 60s))
        << fmt::format("{} connections; log: {}", bridge->connections.load(), fmt::join(logged(), "\n"));
    EXPECT_TRUE(bridge->pairing_token_used());
    EXPECT_TRUE(was_logged(
        fmt::format("Extension paired over localhost connection {}", listener->connected_clients().at(0)->id())));

    std::optional<Reply> tabs;
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] {
            tabs = listener->request(
                BrowserType::Chrome, "query_tabs", { { "url_patterns", { "/pair\\.html#" } } }, 20s);
            return *tabs && (*tabs)->data.is_array() && (*tabs)->data.size() == 1;
        },
        60s))
        << (*tabs ? (*tabs)->data.dump() : tabs->error().text);
    EXPECT_EQ((*tabs)->data[0].value("url", ""), url);

    auto const echoed = listener->request(
        BrowserType::Chrome, "browser_code", { { "method", "echo" }, { "args", { 1, "twee" } } }, 20s);
    ASSERT_TRUE(echoed) << echoed.error().text;
    EXPECT_EQ(echoed->data, (json { 1, "twee" }));

    // The page's token was used: nobody pairs with it again.
    larkspire::test::BridgeClient again(bridge->port(), "chrome-extension://" + cfg.extension_id);
    again.answer_challenge({ reinterpret_cast<char const*>(token.data()), token.size() });
    EXPECT_EQ(again.read().kind, larkspire::test::BridgeClient::Frame::Kind::Closed);
    EXPECT_TRUE(
        eventually_logged("Localhost bridge rejected a connection, because the pairing token was already used"));
}

} // namespace
} // namespace larkspire::native_messaging::test
