// The rules of the command bridge and of the app's URI scheme: which pages are the app's, which calls are read,
// which windows may call what, and what reaches a page.
#include "framework/app_scheme.h"
#include "framework/bridge.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspire::framework {
namespace {

using namespace std::string_view_literals;

TEST(AppScheme, OnlyTheAppsOwnOriginIsTheApps)
{
    struct Case {
        std::string_view url;
        bool is_app;
    };
    Case const cases[] = {
        { "larkspire-app://localhost/index.html#/start", true },
        { "larkspire-app://localhost/", true },
        { "larkspire-app://localhost", false },
        { "larkspire-app://localhost.example.com/index.html", false },
        { "larkspire-app://localhost:80/index.html", false },
        { "larkspire-app://user@localhost/index.html", false },
        { "larkspire-app://other/index.html", false },
        { "https://localhost/index.html", false },
        { "about:blank", false },
        { "", false },
    };
    for (auto const& [url, is_app] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(is_app_url(url), is_app);
    }
    EXPECT_TRUE(is_app_url(page_url("progress")));
    EXPECT_EQ(page_url("start"), "larkspire-app://localhost/index.html#/start");
}

TEST(AppScheme, LogLinesShowOnlyTheOrigin)
{
    struct Case {
        std::string_view url;
        std::string_view origin;
    };
    Case const cases[] = {
        { "https://example.com:8443/secret/path?token=1#x", "https://example.com:8443" },
        { "http://user:password@127.0.0.1:9/a", "http://127.0.0.1:9" },
        { "https://example.com?q=1", "https://example.com" },
        { "about:blank", "about:" },
        { "data:text/html,<p>secret</p>", "data:" },
        { "no colon", "" },
    };
    for (auto const& [url, origin] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(origin_of(url), origin);
    }
}

TEST(AppScheme, ServesTheEmbeddedFilesByPathWithTheirTypes)
{
    static constexpr unsigned char html[] = "<p>";
    static constexpr unsigned char script[] = "1;";
    EmbeddedFile const pages[] = {
        { "index.html", { html, 3 } },
        { "assets/index.js", { script, 2 } },
    };
    struct Case {
        std::string_view path;
        int status;
        std::string_view type;
        std::size_t size;
    };
    Case const cases[] = {
        { "/index.html", 200, "text/html; charset=utf-8", 3 },
        { "/", 200, "text/html; charset=utf-8", 3 },
        { "", 200, "text/html; charset=utf-8", 3 },
        { "/assets/index.js", 200, "text/javascript; charset=utf-8", 2 },
        { "/assets/../index.html", 404, "", 0 },
        { "/assets/missing.css", 404, "", 0 },
        { "index.html", 404, "", 0 },
    };
    for (auto const& [path, status, type, size] : cases) {
        SCOPED_TRACE(path);
        auto const page = serve_page(pages, path);
        EXPECT_EQ(page.status, status);
        EXPECT_EQ(page.content_type, type);
        EXPECT_EQ(page.body.size(), size);
    }
    EXPECT_EQ(content_security_policy(), "default-src 'self'; img-src 'self' data:");
}

TEST(Bridge, ReadsACallOrSaysWhyNot)
{
    auto const call = read_bridge_call(R"({"command":"save_proxy_settings","args":{"settings":{"host":"p"}}})");
    ASSERT_TRUE(call) << call.error().message;
    EXPECT_EQ(call->command, "save_proxy_settings");
    EXPECT_EQ(call->arguments, nlohmann::json::parse(R"({"settings":{"host":"p"}})"));
    for (auto const* message : { R"({"command":"quit"})", R"({"command":"quit","args":null})" }) {
        SCOPED_TRACE(message);
        auto const without = read_bridge_call(message);
        ASSERT_TRUE(without) << without.error().message;
        EXPECT_EQ(without->arguments, nlohmann::json::object());
    }

    struct Case {
        std::string message;
        std::string_view error;
    };
    Case const cases[] = {
        { "[1]", "Failed to read a call of a page: it is not an object" },
        { R"({"args":{}})", "Failed to read a call of a page: it names no command" },
        { R"({"command":7})", "Failed to read a call of a page: it names no command" },
        { R"({"command":"quit","args":[1]})",
            "Failed to read a call of a page: the arguments of quit are not an object" },
        { std::string(max_call_size + 1, ' '), "Failed to read a call of a page: it is longer than 1048576 bytes" },
    };
    for (auto const& [message, error] : cases) {
        SCOPED_TRACE(message.substr(0, 40));
        auto const refused = read_bridge_call(message);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, error);
    }
    auto const nested = read_bridge_call(std::string(200, '[') + std::string(200, ']'));
    EXPECT_FALSE(nested);
}

TEST(Bridge, GrantsMatchLabelsExactlyOrByPrefix)
{
    std::vector<CommandGrant> const grants {
        { .windows = { "main", "progress-*" }, .commands = { "get_progress_state", "quit" } },
        { .windows = { "settings" }, .commands = { "save_proxy_settings" } },
    };
    struct Case {
        std::string_view label;
        std::string_view command;
        bool granted;
    };
    Case const cases[] = {
        { "main", "quit", true },
        { "progress-3-0", "get_progress_state", true },
        { "progress-", "quit", true },
        { "progress", "quit", false },
        { "main2", "quit", false },
        { "settings", "save_proxy_settings", true },
        { "settings", "quit", false },
        { "main", "save_proxy_settings", false },
    };
    for (auto const& [label, command, granted] : cases) {
        SCOPED_TRACE(fmt::format("{} {}", label, command));
        EXPECT_EQ(is_granted(grants, label, command), granted);
    }
    EXPECT_FALSE(is_granted({}, "main", "quit"));
}

TEST(Bridge, RepliesKeepTheAnswersOrderAndCarryRejectionsAsText)
{
    nlohmann::ordered_json answer;
    answer["host"] = "proxy";
    answer["port"] = 8080;
    answer["bad"] = "\xff";
    EXPECT_EQ(bridge_reply(answer), R"({"ok":{"host":"proxy","port":8080,"bad":"�"}})");
    EXPECT_EQ(bridge_reply(nullptr), R"({"ok":null})");
    EXPECT_EQ(bridge_reply(std::unexpected("Not logged in")), R"({"error":"Not logged in"})");
}

TEST(Bridge, TheDispatchScriptCanNotBeBrokenOutOf)
{
    auto const script = dispatch_script("progress-update", { { "text", "\"); alert(1); (\"\u2028</script>" } });
    ASSERT_TRUE(script) << script.error().message;
    EXPECT_EQ(*script,
        "window.__larkspire && window.__larkspire.dispatch(\"progress-update\", "
        R"({"text":"\"); alert(1); (\"\u2028</script>"});)");
    EXPECT_FALSE(dispatch_script("x", "\xff"));
}

} // namespace
} // namespace larkspire::framework
