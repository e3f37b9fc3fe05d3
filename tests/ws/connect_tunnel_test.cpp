#include "ws/connect_tunnel.h"

#include <gtest/gtest.h>

namespace larkspire::ws {
namespace {

TEST(ProxyUrl, GivesTheAddressAndTheBasicLogin)
{
    struct Case {
        std::string url;
        std::string host;
        std::uint16_t port;
        std::optional<std::string> authorization;
    };
    for (auto const& [url, host, port, authorization] : {
             Case { "http://proxy.example:3128", "proxy.example", 3128, std::nullopt },
             Case { "proxy.example", "proxy.example", 1080, std::nullopt },
             Case { "HTTP://u%40x:p%3Ass@10.0.0.1:8080/", "10.0.0.1", 8080, "Basic dUB4OnA6c3M=" }, // "u@x:p:ss"
             Case { "http://user@[::1]:8080", "::1", 8080, "Basic dXNlcjo=" },                      // "user:"
         }) {
        SCOPED_TRACE(url);
        auto parsed = parse_proxy_url(url);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->host, host);
        EXPECT_EQ(parsed->port, port);
        EXPECT_EQ(parsed->authorization, authorization);
    }
    for (std::string url : { "https://proxy:443", "socks5://proxy:1080", "http://proxy:0", "http://proxy:99999",
             "http://:8080", "http://[::1" }) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(parse_proxy_url(url));
    }
}

TEST(ConnectRequest, NamesTheTargetAndCarriesTheLogin)
{
    ProxyAddress proxy { "proxy", 3128, "Basic dTpw" };
    EXPECT_EQ(connect_request(proxy, "backend.example", 443, "Larkspire/1.0"),
        "CONNECT backend.example:443 HTTP/1.1\r\nHost: backend.example:443\r\nProxy-Authorization: Basic dTpw\r\n"
        "User-Agent: Larkspire/1.0\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    proxy.authorization.reset();
    EXPECT_EQ(connect_request(proxy, "::1", 8443, ""),
        "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Connection: Keep-Alive\r\n\r\n");
}

TEST(ConnectStatus, ReadsTheStatusLine)
{
    EXPECT_EQ(connect_status("HTTP/1.1 200 Connection established\r\n\r\n"), 200);
    EXPECT_EQ(connect_status("HTTP/1.0 407\r\n\r\n"), 407);
    for (std::string head : { "SSH-2.0-OpenSSH\r\n\r\n", "HTTP/1.1 20 OK\r\n\r\n", "HTTP/1.1 2000 OK\r\n\r\n", "" }) {
        SCOPED_TRACE(head);
        EXPECT_FALSE(connect_status(head));
    }
}

} // namespace
} // namespace larkspire::ws
