// The tab query and choice, browserStart's arguments and its start on the chosen tab, and the page operations,
// against extensions that answer from the test.
#include <limits>

#include <gtest/gtest.h>

#include "browser/browser_operations.h"
#include "browser/browser_start.h"
#include "browser/page_code.h"
#include "browser/tabs.h"
#include "browser_fixture.h"

namespace larkspire::rpa::browser {
namespace {

using native_messaging::BrowserType;
using test::BrowserTest;

Json tab_json(std::int64_t id, std::string url)
{
    return { { "tabId", id }, { "windowId", 1 }, { "url", url } };
}

// Answers query_tabs with `tabs` and browser_code start with `start`.
test::ExtensionHandler answering(Json tabs, Json start = Json::object())
{
    return [tabs, start](native_messaging::Message const& message) -> std::optional<Json> {
        if (message.type == "query_tabs")
            return tabs;
        if (message.type == "browser_code" && message.data["method"] == "start")
            return start;
        return Json::object();
    };
}

TEST(TabReading, ElementsBreakingARuleAreSkippedWhole)
{
    struct Row {
        char const* json;
        bool readable;
    };
    Row const rows[] = {
        { R"({"tabId": 5, "windowId": 2})", true },
        { R"({"tabId": -5, "windowId": 2, "title": "t", "url": "u", "other": null})", true },
        { R"({"tabId": 9223372036854775807, "windowId": 2})", true },
        { R"({"tabId": 5})", false },
        { R"({"tabId": 5.0, "windowId": 2})", false },
        { R"({"tabId": 9223372036854775808, "windowId": 2})", false },
        { R"({"tabId": "5", "windowId": 2})", false },
        { R"({"tabId": 5, "windowId": 2, "title": null})", false },
        { R"({"tabId": 5, "windowId": 2, "url": 3})", false },
        { R"([5, 2])", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.json);
        EXPECT_EQ(read_tab(Json::parse(row.json)).has_value(), row.readable);
    }
    EXPECT_EQ(read_tab(Json::parse(R"({"tabId": 5, "windowId": 2})")), (Tab { 5, 2, "", "" }));
}

TEST(ProcessNames, WholeNamesInAnyCaseWithoutExe)
{
    std::pair<char const*, std::optional<BrowserType>> const rows[] = {
        { "MSEDGE.EXE", BrowserType::Edge },
        { "msedge", BrowserType::Edge },
        { "edge.exe", std::nullopt },
        { "chrome_proxy.exe", std::nullopt },
        { "chrome.exe", BrowserType::Chrome },
        { "chromium", BrowserType::Chromium },
        { "firefox-esr", BrowserType::Firefox },
        { "Google-Chrome-Stable", BrowserType::Chrome },
        { "microsoft-edge-stable", BrowserType::Edge },
        { "opera", BrowserType::Opera },
        { ".exe", std::nullopt },
        { "exe", std::nullopt },
    };
    for (auto const& [name, type] : rows) {
        SCOPED_TRACE(name);
        EXPECT_EQ(browser_type_of_process(name), type);
    }
}

TEST_F(BrowserTest, EachBrowserIsAskedInTurnAndItsFailuresAreLoggedAndSkipped)
{
    add_extension(BrowserType::Chrome, "1",
        answering(Json::array({ tab_json(1, "a"), Json { { "tabId", 5.0 } }, tab_json(2, "b") })));
    add_extension(BrowserType::Edge, "1", answering(Json { { "error", "boom" } }));
    add_extension(BrowserType::Firefox, "1", answering(Json::object()));
    add_extension(BrowserType::Opera, "1", [](auto const&) { return std::nullopt; });
    add_extension(BrowserType::Chromium, "1", answering(Json::array({ tab_json(3, "c") })));

    EXPECT_EQ(connected_browsers(*listener),
        (std::vector {
            BrowserType::Chrome, BrowserType::Chromium, BrowserType::Edge, BrowserType::Firefox, BrowserType::Opera }));
    auto const tabs = query_tabs(*context, *listener, connected_browsers(*listener), { "^https://x" }, 6);
    ASSERT_TRUE(tabs);
    ASSERT_EQ(tabs->size(), 3u);
    EXPECT_EQ((*tabs)[0], (FoundTab { Tab { 1, 1, "", "a" }, BrowserType::Chrome }));
    EXPECT_EQ((*tabs)[1].tab.tab_id, 2);
    EXPECT_EQ((*tabs)[2].browser, BrowserType::Chromium);
    EXPECT_EQ(sent[0].data, (Json { { "url_patterns", { "^https://x" } } }));
    EXPECT_TRUE(logged("Querying for [\"^https://x\"] in 5 browser types: [\"CHROME\", \"CHROMIUM\", \"EDGE\", "
                       "\"FIREFOX\", \"OPERA\"]"));
    EXPECT_TRUE(logged("CHROME found 3 tab(s)"));
    EXPECT_TRUE(logged("EDGE error: boom"));
    EXPECT_TRUE(logged("FIREFOX unexpected response"));
    EXPECT_TRUE(logged("OPERA did not respond"));

    auto const none = query_tabs(*context, *listener, {}, { "x" }, 6);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(logged("No browsers to query"));
}

TEST_F(BrowserTest, TheChoiceOfTheTab)
{
    std::vector<FoundTab> const tabs { { Tab { 1, 1, "One", "u1" }, BrowserType::Chrome },
        { Tab { 2, 1, "Two", "u2" }, BrowserType::Chrome }, { Tab { 3, 1, "Three", "u3" }, BrowserType::Edge } };
    auto const refused = pick_tab(*context, environment, tabs, "label", false, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
        (api::HostError { api::HostErrorKind::UserError,
            "Meerdere browser tabbladen (3) gevonden voor label. Gevonden in: CHROME, EDGE. Sluit alle tabbladen "
            "behalve één." }));

    auto const first = pick_tab(*context, environment, tabs, "label", true, true);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, tabs[0]);
    EXPECT_TRUE(logged("Multiple tabs, picking the first one: [\"CHROME: u1\", \"CHROME: u2\", \"EDGE: u3\"]"));
    EXPECT_TRUE(logged("Found matching tab in CHROME: One (u1)"));
    EXPECT_TRUE(logged("No CHROME window found to activate"));

    auto const none = pick_tab(*context, environment, {}, "[\"a\"]", true, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, api::HostErrorKind::UserError);
    EXPECT_EQ(none.error().text,
        "Geen browser tabbladen gevonden voor [\"a\"]. Zorg ervoor dat het tabblad geopend is in een browser.\n"
        "Staat [\"a\"] open in een incognito- of privévenster? Sta de browserextensie dan toe om ook daar te werken, "
        "via de instellingen van de extensie (Details).");
}

TEST_F(BrowserTest, TheArgumentsOfBrowserStart)
{
    struct Row {
        std::vector<Json> args;
        api::HostErrorKind kind;
        std::string text;
    };
    std::vector<Row> const rows {
        { {}, api::HostErrorKind::InternalError, "patterns must be a non-empty list of regex strings" },
        { { Json { { "patterns", Json::array() } } }, api::HostErrorKind::InternalError,
            "patterns must be a non-empty list of regex strings" },
        { { Json { { "patterns", { "x" } }, { "other", 1 } } }, api::HostErrorKind::TypeError,
            "browserStart: argument 1: unknown field `other`, expected one of `patterns`, `description`, "
            "`allowMultipleTabs`, `installActiveWindow`, `installOpenBrowsers`" },
        { { Json { { "description", "d" } } }, api::HostErrorKind::TypeError,
            "browserStart: argument 1: missing field `patterns`" },
        { { Json { { "patterns", { "x" } } }, "foo" }, api::HostErrorKind::TypeError,
            "browserStart: argument 2: unknown variant `foo`, expected `connectedBrowsers` or `otherBrowsers`" },
        { { Json { { "patterns", { "x" } } }, 3 }, api::HostErrorKind::TypeError,
            "browserStart: argument 2: invalid type: integer `3`, expected string or map" },
        // A five-element array is the record; the other browsers with nothing to search find no tab.
        { { Json::array({ { "x" }, "Mijn pagina", true, false, false }), Json { { "otherBrowsers", nullptr } } },
            api::HostErrorKind::UserError, "Geen browser tabbladen gevonden voor Mijn pagina." },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(Json(row.args).dump());
        auto const result = browser_start(api::HostCall { "browserStart", row.args }, *context, environment);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, row.kind);
        EXPECT_TRUE(result.error().text.starts_with(row.text)) << result.error().text;
    }
    EXPECT_TRUE(context->browser_session().lock()->start_called);
}

TEST_F(BrowserTest, TheStartOnTheChosenTabAndTheBrowserInFront)
{
    make_context({ { "CHROMIUM", "1.0.0" } });
    Json const tabs = Json::array({ tab_json(7, "https://x/1") });
    std::vector<Json> const args { Json { { "patterns", { "^https://x/" } } } };
    api::HostCall const call { "browserStart", args };

    // The reply data false is no start; `browser` is set all the same and the cover's target goes back.
    cover->set_target(0);
    auto const before = cover->target();
    auto client = add_extension(BrowserType::Chromium, "1.0.0", answering(tabs, false));
    auto refused = browser_start(call, *context, environment);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "Incorrect response from browser_code");
    EXPECT_EQ(context->browser_session().lock()->browser, "CHROMIUM");
    EXPECT_FALSE(context->browser_session().lock()->started);
    EXPECT_EQ(cover->target(), before);
    listener->remove_client(client);

    // Started, but the browser never comes in front.
    desktop->list = { { .id = 1, .pid = 10, .title = "Chromium", .outer = Box { 0, 0, 800, 600 } },
        { .id = 2, .pid = 11, .title = "Editor", .outer = Box { 0, 0, 800, 600 } } };
    desktop->list[0].comes_forward = false;
    desktop->front = 2;
    client = add_extension(BrowserType::Chromium, "1.0.0", answering(tabs));
    auto behind = browser_start(call, *context, environment);
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text, "Browser CHROMIUM kwam niet op de voorgrond. Probeer het opnieuw.");
    EXPECT_TRUE(context->browser_session().lock()->started);
    EXPECT_TRUE(logged(
        "Active window is not the same as the browser window: title=\"Editor\", process browser=None != CHROMIUM"));
    EXPECT_EQ(cover->target(), before);

    // In front: true, the browser's window is the target, its area the default one, the version recorded.
    desktop->list[0].comes_forward = true;
    auto const started = browser_start(call, *context, environment);
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(*started, true);
    ASSERT_TRUE(cover->target());
    EXPECT_EQ(cover->target()->pid, 10u);
    EXPECT_EQ(context->default_area(), (Box { 0, 0, 800, 600 }));
    EXPECT_EQ(context->browser_session().lock()->extension_versions,
        (std::map<std::string, std::string> { { "CHROMIUM", "1.0.0" } }));
    auto const start = std::ranges::find_if(sent, [](auto const& m) { return m.data.value("method", "") == "start"; });
    ASSERT_NE(start, sent.end());
    EXPECT_EQ(start->data, (Json { { "args", { 7, 1 } }, { "method", "start" } }));
}

TEST(RequestTimeouts, SecondsToTheWire)
{
    std::pair<double, std::uint64_t> const rows[] = { { 5, 5000 }, { 2.5, 2500 }, { -3, 0 },
        { std::numeric_limits<double>::quiet_NaN(), 0 }, { 1e30, 10000 },
        { std::numeric_limits<double>::infinity(), 10000 }, { 0.0015, 1 }, { 1.8446744073709550e19, UINT64_MAX } };
    for (auto const& [seconds, milliseconds] : rows) {
        SCOPED_TRACE(seconds);
        EXPECT_EQ(RequestTimeout::from_seconds(seconds).milliseconds(), milliseconds);
    }
    EXPECT_EQ(RequestTimeout::from_seconds(2.5), (RequestTimeout { 2, 500'000'000 }));
}

TEST_F(BrowserTest, BrowserCodeAndThePageHtml)
{
    auto const before = browser_code(*context, environment, "getPageHtml", std::nullopt, 10);
    ASSERT_FALSE(before);
    EXPECT_EQ(before.error().text, "Browser not started. Call browserStart() before calling getPageHtml.");

    context->browser_session().lock()->browser = "EDGE";
    auto const no_client = browser_code(*context, environment, "m", std::nullopt, 10);
    ASSERT_FALSE(no_client);
    EXPECT_EQ(no_client.error().text, "No client found for browser type EDGE");

    add_extension(BrowserType::Edge, "1", [](native_messaging::Message const& message) -> std::optional<Json> {
        if (message.data["method"] == "fail")
            return Json { { "error", "boom" } };
        if (message.data["method"] == "gone")
            return std::nullopt;
        return Json("<html>\"x\"</html>");
    });
    auto const failed = browser_code(*context, environment, "fail", Json::array({ 1 }), 2.5);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text, "Browser error for fail: boom");
    EXPECT_EQ(sent.back().data, (Json { { "args", { 1 } }, { "method", "fail" }, { "timeout_ms", 2500 } }));

    BrowserOperations operations(std::make_shared<BrowserEnvironment>(environment));
    std::vector<Json> off { Json { { "upload", false } } };
    auto const quiet = operations.call_api(*context, api::HostCall { "browserPageHtml", off });
    ASSERT_TRUE(quiet && *quiet && **quiet);
    EXPECT_EQ(***quiet, "<html>\"x\"</html>");
    EXPECT_TRUE(uploads.empty());
    EXPECT_EQ(sent.back().data["timeout_ms"], 10000);

    auto const dumped = operations.call_api(*context, api::HostCall { "browserPageHtml", {} });
    ASSERT_TRUE(dumped && *dumped);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].kind, upload::UploadKind::HtmlDumps);
    EXPECT_TRUE(uploads[0].body.path.starts_with("computerapp/htmldump/exec-1/"));
    EXPECT_FALSE(uploads[0].body.path.ends_with(sent.back().id)) << "the reply's id, not the request's";
    EXPECT_EQ(uploads[0].body.body, R"("<html>\"x\"</html>")");
    EXPECT_EQ(uploads[0].body.content_type, "application/json");
    EXPECT_EQ(uploads[0].name, "HTML dump " + uploads[0].body.path.substr(uploads[0].body.path.rfind('/') + 1));
    EXPECT_EQ(uploads[0].retries, 20u);

    // The backend's execution id stays one segment of the path.
    make_context({}, "../x?y");
    context->browser_session().lock()->browser = "EDGE";
    ASSERT_TRUE(page_html(*context, environment, true, 1));
    EXPECT_TRUE(uploads.back().body.path.starts_with("computerapp/htmldump/..%2Fx%3Fy/"));

    // A client whose connection is gone: no answer, with the time-out in the text.
    auto const gone = browser_code(*context, environment, "gone", std::nullopt, -3);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().text, "Browser message 'gone' could not send or timed out after 0s");
    EXPECT_EQ(sent.back().data["args"], Json::array());
}

} // namespace
} // namespace larkspire::rpa::browser
