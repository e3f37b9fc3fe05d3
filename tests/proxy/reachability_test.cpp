#include "proxy/reachability.h"

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "canned_proxy.h"
#include "proxy_fixture.h"

namespace larkspire::proxy::test {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::tcp;
using larkspire::test::CannedProxy;

using Reachability = ProxyTest;

TEST_F(Reachability, AProxyThatForwardsTheProbeAnswersWithoutATunnel)
{
    CannedProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    answer(proxy.url() + "/", {});
    EXPECT_EQ(test_through_proxy(app, *parse_url(proxy.url()), std::nullopt), ProxyTestOutcome(Answers {}));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Reachability, TheTunnelTellsALoginFromAFailure)
{
    struct Case {
        std::string reply;
        ProxyTestOutcome outcome;
    };
    for (auto const& test : std::vector<Case> {
             { "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", AsksForLogin {} },
             // Exactly 12 bytes are read: "HTTP/1.0 +40".
             { "HTTP/1.0 +407 x\r\n\r\n", Fails { "Failed to reach the backend: Couldn't connect to server" } },
             { "HTTP/1.1 403 Forbidden\r\n\r\n", Fails { "Failed to reach the backend: Couldn't connect to server" } },
             { "HTTP/1.1 40", Fails { "Failed to reach the backend: Couldn't connect to server" } },
             { "SSH-2.0-OpenSSH_9.2\r\n", Fails { "Failed to reach the backend: Couldn't connect to server" } },
         }) {
        SCOPED_TRACE(test.reply);
        CannedProxy proxy(test.reply);
        EXPECT_EQ(test_through_proxy(app, *parse_url(proxy.url()), settings::ProxyLogin("jan", "pw:1")), test.outcome);
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0],
            "CONNECT backend.test:8443 HTTP/1.1\r\nHost: backend.test:8443\r\nProxy-Authorization: Basic "
            "amFuOnB3OjE=\r\n\r\n");
    }
}

TEST_F(Reachability, AProbeThatTimesOutTriesNoTunnel)
{
    CannedProxy proxy("HTTP/1.1 407 x\r\n\r\n");
    answer(proxy.url() + "/", failure("reach the backend", "Timeout was reached"));
    EXPECT_EQ(test_through_proxy(app, *parse_url(proxy.url()), std::nullopt),
        ProxyTestOutcome(Fails { "Failed to reach the backend: Timeout was reached" }));
    EXPECT_TRUE(proxy.requests().empty());
}

TEST_F(Reachability, ATunnelThatNeverAnswersEndsInTime)
{
    // Accepts and never writes: the reply can't come, and the limit ends the wait.
    boost::asio::io_context context;
    tcp::acceptor silent(context, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    wired().tunnel_time_limit = 200ms;
    auto const url = fmt::format("http://127.0.0.1:{}", silent.local_endpoint().port());
    auto const started = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Fails>(test_through_proxy(app, *parse_url(url), std::nullopt)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(Reachability, AutomaticConfiguration)
{
    using platform::AutomaticProxyConfiguration;
    scripts["http://pac.test/proxy.pac"] = R"(function FindProxyForURL(url, host) {
        return host == "backend.test" && url == "https://backend.test:8443/" ? "PROXY a:1; PROXY b:2; DIRECT" : "DIRECT"; })";
    scripts["http://pac.test/direct.pac"] = R"(function FindProxyForURL(url, host) { return "DIRECT"; })";
    scripts["http://pac.test/broken.pac"] = "function FindProxyForURL(url, host) { return undefinedName; }";
    struct Case {
        std::optional<AutomaticProxyConfiguration> configuration;
        std::variant<NoAutoConfiguration, ProxyText, AutoProxyError> answer;
    };
    for (auto const& test : std::vector<Case> {
             { std::nullopt, NoAutoConfiguration {} },
             { AutomaticProxyConfiguration {}, NoAutoConfiguration {} },
             { AutomaticProxyConfiguration { .pac_url = " \t" }, NoAutoConfiguration {} },
             { AutomaticProxyConfiguration { .auto_detect = true }, AutoProxyError { 12180 } },
             { AutomaticProxyConfiguration { .pac_url = "http://pac.test/missing.pac" }, AutoProxyError { 12167 } },
             { AutomaticProxyConfiguration { .pac_url = "http://pac.test/broken.pac" }, AutoProxyError { 12166 } },
             { AutomaticProxyConfiguration { .pac_url = "http://pac.test/direct.pac" }, ProxyText {} },
             { AutomaticProxyConfiguration { .auto_detect = true, .pac_url = "http://pac.test/proxy.pac" },
                 ProxyText { "http://a:1;http://b:2" } },
         }) {
        system.set_automatic(test.configuration);
        auto const answer = winhttp_auto_proxy(app);
        EXPECT_EQ(answer.answer, test.answer);
    }
    // Neither detection nor a script: nothing was fetched.
    EXPECT_EQ(calls.list(),
        (std::vector<std::string> { "fetch http://pac.test/missing.pac", "fetch http://pac.test/broken.pac",
            "fetch http://pac.test/direct.pac", "fetch http://pac.test/proxy.pac" }));
}

} // namespace
} // namespace larkspire::proxy::test
