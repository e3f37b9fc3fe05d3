#include "platform/linux/gnome_system_proxy.h"

#include <cstdlib>
#include <map>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace larkspire::platform::linux {
namespace {

// GSettings in memory for this process, chosen before GIO makes its backend.
[[maybe_unused]] bool const memory_backend = [] {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    return true;
}();

void set_desktop(char const* mode, char const* https_host, int https_port, char const* autoconfig_url = "",
    std::vector<char const*> ignore = { "localhost", "127.0.0.0/8" })
{
    GSettings* proxy = g_settings_new("org.gnome.system.proxy");
    g_settings_set_string(proxy, "mode", mode);
    g_settings_set_string(proxy, "autoconfig-url", autoconfig_url);
    ignore.push_back(nullptr);
    g_settings_set_strv(proxy, "ignore-hosts", ignore.data());
    GSettings* https = g_settings_new("org.gnome.system.proxy.https");
    g_settings_set_string(https, "host", https_host);
    g_settings_set_int(https, "port", https_port);
    GSettings* http = g_settings_new("org.gnome.system.proxy.http");
    g_settings_set_string(http, "host", "plain.test");
    g_settings_set_int(http, "port", 80);
    g_settings_sync();
    g_object_unref(http);
    g_object_unref(https);
    g_object_unref(proxy);
}

GnomeSystemProxy with(std::map<std::string, std::string> variables)
{
    return GnomeSystemProxy([variables](std::string_view name) -> std::optional<std::string> {
        if (auto found = variables.find(std::string(name)); found != variables.end())
            return found->second;
        return std::nullopt;
    });
}

TEST(GnomeSystemProxy, TheEnvironmentComesFirstAndNoProxyExempts)
{
    set_desktop("manual", "desk.test", 3128);
    auto system = with({ { "HTTPS_PROXY", "http://env.test:8080" }, { "http_proxy", "env.test:80" },
        { "no_proxy", "intra.test, .corp.test" } });
    EXPECT_EQ(
        system.proxy_list("backend.test"), std::optional<std::string>("https=http://env.test:8080;http=env.test:80"));
    EXPECT_FALSE(system.proxy_list("intra.test"));
    EXPECT_FALSE(system.proxy_list("a.corp.test"));
}

TEST(GnomeSystemProxy, TheDesktopsManualProxyAndItsIgnoredHosts)
{
    set_desktop("manual", "desk.test", 3128);
    auto system = with({});
    EXPECT_EQ(system.proxy_list("backend.test"), std::optional<std::string>("https=desk.test:3128;http=plain.test:80"));
    EXPECT_FALSE(system.proxy_list("localhost"));
    EXPECT_FALSE(system.proxy_list("127.1.2.3"));
    auto automatic = system.automatic_configuration();
    ASSERT_TRUE(automatic);
    EXPECT_FALSE(automatic->auto_detect);
    EXPECT_FALSE(automatic->pac_url);
    set_desktop("none", "desk.test", 3128);
    EXPECT_FALSE(system.proxy_list("backend.test"));
}

TEST(GnomeSystemProxy, AutomaticModeGivesTheScriptOrDetection)
{
    auto system = with({});
    set_desktop("auto", "", 0, "http://pac.test/proxy.pac");
    auto automatic = system.automatic_configuration();
    ASSERT_TRUE(automatic);
    EXPECT_FALSE(automatic->auto_detect);
    EXPECT_EQ(automatic->pac_url, std::optional<std::string>("http://pac.test/proxy.pac"));
    EXPECT_FALSE(system.proxy_list("backend.test"));
    set_desktop("auto", "", 0, "  ");
    automatic = system.automatic_configuration();
    ASSERT_TRUE(automatic);
    EXPECT_TRUE(automatic->auto_detect);
    EXPECT_FALSE(automatic->pac_url);
}

TEST(ProxyBypass, MatchesHostsDomainsAndRanges)
{
    struct Case {
        std::string list;
        std::string host;
        bool bypassed;
    };
    for (auto const& test : std::vector<Case> { { "*", "any.test", true }, { "a.test", "A.TEST", true },
             { "a.test", "b.a.test", true }, { "a.test", "ba.test", false }, { ".a.test", "a.test", true },
             { "*.a.test", "x.a.test", true }, { "10.0.0.0/8", "10.9.9.9", true }, { "10.0.0.0/8", "11.0.0.1", false },
             { "10.0.0.0/8", "ten.test", false }, { "", "a.test", false } }) {
        SCOPED_TRACE(test.list + " " + test.host);
        EXPECT_EQ(bypasses(test.list, test.host), test.bypassed);
    }
}

} // namespace
} // namespace larkspire::platform::linux
