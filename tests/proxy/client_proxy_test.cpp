#include "proxy/client_proxy.h"

#include <gtest/gtest.h>

#include "proxy/state.h"
#include "proxy_fixture.h"

namespace larkspire::proxy::test {
namespace {

std::vector<std::string> texts(std::vector<Url> const& urls)
{
    std::vector<std::string> result;
    for (auto const& url : urls)
        result.push_back(url.text);
    return result;
}

TEST(ProxyForScheme, ReadsBothFormsOfTheList)
{
    struct Case {
        std::string list;
        std::vector<std::string> https;
    };
    for (auto const& test : std::vector<Case> {
             { "http=a:80;https=b:8443", { "http://b:8443/" } },
             { "a:3128 b:3128", { "http://a:3128/", "http://b:3128/" } },
             { "a:3128;;\tb:3128 ", { "http://a:3128/", "http://b:3128/" } },
             { "HTTPS=c:1", { "http://c:1/" } },
             { "https=;ftp=d:21", {} },
             { "ftp=d:21 plain:1", {} }, // The per-scheme form skips a piece without "=".
             { "https=socks5://e:1080", { "socks5://e:1080/" } },
             { "https=http://user:pw@f:8080", { "http://user:pw@f:8080/" } },
             { "", {} },
         }) {
        SCOPED_TRACE(test.list);
        EXPECT_EQ(texts(proxy_for_scheme(test.list, "https")), test.https);
    }
}

TEST(NormalizeAddress, KeepsASchemeAndShowsTheDefaultPort)
{
    struct Case {
        std::string address;
        std::string text;
        std::string shown;
    };
    for (auto const& test : std::vector<Case> { { "socks5://e:1080", "socks5://e:1080/", "e:1080" },
             { "f:8080", "http://f:8080/", "f:8080" }, { "http://g", "http://g/", "g:80" },
             { "https://H.example", "https://h.example/", "h.example:443" },
             { "[::1]:3128", "http://[::1]:3128/", "[::1]:3128" } }) {
        SCOPED_TRACE(test.address);
        auto url = normalize_address(test.address);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->text, test.text);
        EXPECT_EQ(host_and_port(*url), test.shown);
    }
    EXPECT_FALSE(normalize_address("a b:1"));
    EXPECT_FALSE(normalize_address("h:99999"));
}

using ProxyChoice = ProxyTest;

TEST_F(ProxyChoice, MachineProxyIsLoggedOnlyWhenTheListChanges)
{
    system.set_list("http=a:80;https=b:8443");
    EXPECT_EQ(machine_proxy(app)->text, "http://b:8443/");
    EXPECT_EQ(machine_proxy(app)->text, "http://b:8443/");
    system.set_list("ftp=d:21");
    EXPECT_FALSE(machine_proxy(app));
    EXPECT_FALSE(machine_proxy(app));
    system.set_list(std::nullopt);
    EXPECT_FALSE(machine_proxy(app));
    system.set_list("ftp=d:21");
    EXPECT_FALSE(machine_proxy(app));
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Machine-wide proxy: b:8443", "The machine-wide proxy has no address for HTTPS",
            "The machine-wide proxy has no address for HTTPS" }));
}

TEST_F(ProxyChoice, ManualBeatsDetectedBeatsMachine)
{
    system.set_list("m:1");
    EXPECT_EQ(*client_proxy(app), std::optional<std::string>("http://m:1/"));
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = parse_url("http://detected:3128");
    }
    EXPECT_EQ(*client_proxy(app), std::optional<std::string>("http://detected:3128/"));
    // Manual without a port has no usable address: the detected proxy is used and described.
    store_proxy({ { "host", "manual" }, { "isAuthEnabled", false }, { "isManual", true }, { "port", nullptr },
        { "username", "" } });
    EXPECT_EQ(*client_proxy(app), std::optional<std::string>("http://detected:3128/"));
    apply(app);
    store_proxy({ { "host", "manual" }, { "isAuthEnabled", true }, { "isManual", true }, { "port", 8080 },
        { "username", "jan" } });
    credentials.put("nl.larkspire.computerapp", "proxy_password", "p@ss:w/rd");
    EXPECT_EQ(*client_proxy(app), std::optional<std::string>("http://jan:p%40ss%3aw%2frd@manual:8080/"));
    apply(app);
    apply(app);
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Machine-wide proxy: m:1", "Proxy in use: detected proxy detected:3128",
            "Proxy in use: manual proxy manual:8080 (before: detected proxy detected:3128)" }));
}

TEST_F(ProxyChoice, ApplyDescribesNoProxyThenTheDetectedOne)
{
    apply(app);
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = parse_url("http://p:3128");
    }
    apply(app);
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Proxy in use: none of the app, so the system proxy when one is set",
            "Proxy in use: detected proxy p:3128 (before: none of the app, so the system proxy when one is set)" }));
}

TEST_F(ProxyChoice, RestoresOnlyAUrlFromDetectedProxy)
{
    struct Case {
        nlohmann::ordered_json stored;
        std::optional<std::string> restored;
    };
    for (auto const& test : std::vector<Case> { { nullptr, std::nullopt }, { "not a url", std::nullopt },
             { 42, std::nullopt }, { "http://p:3128", "http://p:3128/" } }) {
        SCOPED_TRACE(test.stored.dump());
        ASSERT_TRUE(store().put(settings::keys::detected_proxy, test.stored));
        restore_detected_proxy(app);
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        EXPECT_EQ(state.detected ? std::optional(state.detected->text) : std::nullopt, test.restored);
    }
    EXPECT_EQ(store().value(settings::keys::detected_proxy), nlohmann::ordered_json("http://p:3128"));
}

} // namespace
} // namespace larkspire::proxy::test
