#include "proxy/pac.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "proxy/reachability.h"
#include "support/temp_folder.h"

namespace larkspire::proxy {
namespace {

using namespace std::chrono_literals;

// pactester (libpacparser1), another implementation of the same functions, as the reference.
std::string pactester(std::filesystem::path const& script, std::string const& url, std::string const& host)
{
    auto const command = fmt::format("pactester -p '{}' -u '{}' -h '{}' 2>&1", script.string(), url, host);
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (auto read = std::fread(buffer, 1, sizeof buffer, pipe))
            output.append(buffer, read);
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

TEST(PacScript, AnswersAsPactesterDoes)
{
    struct Case {
        std::string body;
        std::string url;
        std::string host;
    };
    std::vector<Case> const cases {
        { R"(return "PROXY a:3128; DIRECT";)", "https://backend.test/", "backend.test" },
        { R"(if (shExpMatch(host, "*.example.com")) return "PROXY b:1"; return "DIRECT";)", "https://x.example.com/",
            "x.example.com" },
        { R"(if (shExpMatch(host, "*.example.com")) return "PROXY b:1"; return "DIRECT";)", "https://example.org/",
            "example.org" },
        { R"(return shExpMatch(url, "https://*/a?c.html") + " " + shExpMatch(url, "*.HTML");)",
            "https://h.test/abc.html", "h.test" },
        { R"(return [isPlainHostName(host), dnsDomainIs(host, ".corp.test"), localHostOrDomainIs("www",
              "www.corp.test"), dnsDomainLevels(host)].join(","); )",
            "https://www.corp.test/", "www.corp.test" },
        { R"(return isInNet(host, "10.0.0.0", "255.0.0.0") ? "PROXY in:1" : "PROXY out:1";)", "https://10.1.2.3/",
            "10.1.2.3" },
        { R"(return isInNet(host, "10.0.0.0", "255.0.0.0") ? "PROXY in:1" : "PROXY out:1";)", "https://11.0.0.1/",
            "11.0.0.1" },
        { R"(return "PROXY " + dnsResolve(host) + ":8080; " + isInNet(host, "127.0.0.0", "255.0.0.0") + isResolvable(host);)",
            "https://localhost:8443/", "localhost" },
        { R"(return "" + isResolvable("no-such-host.invalid") + (dnsResolve("no-such-host.invalid") === null);)",
            "https://a/", "a" },
        { R"(return "" + weekdayRange("SUN", "SAT") + timeRange(0, 23) + dateRange(1, 31) + weekdayRange("SUN", "SAT", "GMT");)",
            "https://a/", "a" },
        { R"(return url.substring(0, 6) == "https:" ? "HTTPS s:443; SOCKS5 t:1080" : "DIRECT";)", "https://a/path?q=1",
            "a" },
    };
    larkspire::test::TempFolder folder;
    for (std::size_t index = 0; index < cases.size(); ++index) {
        auto const& test = cases[index];
        SCOPED_TRACE(test.body);
        auto const script = fmt::format("function FindProxyForURL(url, host) {{ {} }}", test.body);
        auto const file = folder / fmt::format("{}.pac", index);
        std::ofstream(file) << script;
        auto ours = find_proxy_for_url(script, test.url, test.host);
        ASSERT_TRUE(ours) << ours.error().message;
        EXPECT_EQ(*ours, pactester(file, test.url, test.host));
    }
}

// The documented ranges wrap around the week's end ("FRI", "MON" is Friday to Monday); pactester's don't, so this
// is checked on its own: every day lies in SAT to FRI.
TEST(PacScript, WeekdayRangesWrap)
{
    auto answer = find_proxy_for_url(
        R"(function FindProxyForURL(u, h) { return "" + weekdayRange("SAT", "FRI") + weekdayRange("SAT", "FRI", "GMT"); })",
        "https://a/", "a");
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "truetrue");
}

TEST(PacScript, AGivenResolverAnswersDnsResolveAndMyIpAddress)
{
    std::vector<std::string> asked;
    PacResolver const resolve = [&](std::string const& host) -> std::optional<std::string> {
        asked.push_back(host);
        return host == "app.internal" ? std::optional<std::string>("10.9.8.7") : std::nullopt;
    };
    auto const answer = find_proxy_for_url(
        R"(function FindProxyForURL(url, host) {
            return "PROXY " + dnsResolve(host) + ":1; " + isResolvable("gone.internal") + " " + myIpAddress();
        })",
        "http://app.internal/", "app.internal", {}, resolve);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, "PROXY 10.9.8.7:1; false 127.0.0.1") << "no address for this host: the loopback";
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0], "app.internal");
    EXPECT_EQ(asked[1], "gone.internal");
}

TEST(PacScript, FailsOnScriptsThatGiveNoAnswer)
{
    PacLimits const tight { .memory_bytes = 4 * 1024 * 1024, .stack_bytes = 256 * 1024, .time = 200ms };
    struct Case {
        std::string script;
        std::string error;
    };
    for (auto const& test : std::vector<Case> {
             { "var x = 1;", "Failed to run the PAC script: it has no function FindProxyForURL" },
             { "function FindProxyForURL(u, h) { throw new Error('no'); }", "Failed to run the PAC script: Error: no" },
             { "function FindProxyForURL(u, h) { return 42; }",
                 "Failed to run the PAC script: FindProxyForURL didn't answer with a string" },
             { "function FindProxyForURL(u, h) { while (true) {} }",
                 "Failed to run the PAC script: InternalError: interrupted" },
             { "function FindProxyForURL(u, h) { var a = []; while (true) a.push(new Array(100000).fill(1)); }",
                 "out of memory" },
             { "function FindProxyForURL(u, h) {",
                 "Failed to run the PAC script: SyntaxError: unexpected token in expression: ''" },
         }) {
        SCOPED_TRACE(test.script);
        auto answer = find_proxy_for_url(test.script, "https://a/", "a", tight);
        ASSERT_FALSE(answer);
        // At the memory limit QuickJS throws an InternalError, or nothing when even that can't be made.
        if (test.error == "out of memory")
            EXPECT_TRUE(answer.error().message.ends_with("out of memory")) << answer.error().message;
        else
            EXPECT_EQ(answer.error().message, test.error);
    }
}

TEST(PacAnswer, BecomesAProxyList)
{
    struct Case {
        std::string answer;
        std::optional<std::string> list;
    };
    for (auto const& test : std::vector<Case> { { "DIRECT", std::nullopt }, { "", std::nullopt },
             { "PROXY a:1; DIRECT", "http://a:1" }, { " PROXY  a:1 ;PROXY b:2", "http://a:1;http://b:2" },
             { "HTTPS s:443; SOCKS t:1; SOCKS5 u:2; QUIC q:1", "https://s:443;socks4://t:1;socks5://u:2" },
             { "PROXY", std::nullopt } }) {
        SCOPED_TRACE(test.answer);
        EXPECT_EQ(proxy_list_of_pac_answer(test.answer), test.list);
    }
}

} // namespace
} // namespace larkspire::proxy
