// Connecting the extension of a browser window: a connected one is only asked for its tabs, a missing one is
// installed by the backend's script, and a failed install ends in the Dutch message with the progress line back.
#include <gtest/gtest.h>

#include "browser/extension_connection.h"
#include "browser_fixture.h"

namespace larkspire::rpa::browser {
namespace {

using native_messaging::BrowserType;
using test::BrowserTest;

TEST_F(BrowserTest, AConnectedExtensionIsAskedForItsTabsAtOnce)
{
    make_context({ { "EDGE", "3.0" } });
    add_extension(BrowserType::Edge, "3.0", [](native_messaging::Message const& message) -> std::optional<Json> {
        if (message.type == "query_tabs")
            return Json::array({ Json { { "tabId", 4 }, { "windowId", 9 }, { "url", "https://x" } } });
        return Json::object();
    });
    BrowserWindow const window { "Edge", "msedge", 5, 12 };
    auto const tab = ensure_extension(
        *context, environment, nullptr, *listener, BrowserType::Edge, window, SearchOptions { { "x" }, false }, "x");
    ASSERT_TRUE(tab) << tab.error().text;
    ASSERT_TRUE(*tab);
    EXPECT_EQ((*tab)->tab.tab_id, 4);
    EXPECT_EQ(sent_types(), (std::vector<std::string> { "query_tabs" }));
    EXPECT_TRUE(logged("EDGE already connected with version 3.0"));
    EXPECT_TRUE(desktop->requests.empty()) << "neither focused nor paired nor installed";
}

TEST_F(BrowserTest, AFailedInstallIsTheDutchMessageAndThePreviousProgressLine)
{
    auto const outcome = ensure_extension(*context, environment, nullptr, *listener, BrowserType::Opera, std::nullopt,
        SearchOptions { { "x" }, true }, "x");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(),
        (api::HostError { api::HostErrorKind::InternalError,
            "Installatie browser extensie niet gelukt, zou je deze handmatig verder willen installeren?" }));
    EXPECT_TRUE(logged("OPERA has no storage of the extension, so it's currently not installed"));
    EXPECT_TRUE(logged("The OPERA extension install script failed: The install script of OPERA could not be fetched: "
                       "404 not found"));
    EXPECT_TRUE(logged("Installing OPERA extension failed: The install script of OPERA could not be fetched"));
    EXPECT_EQ(backend->requested, (std::vector<std::string> { "computerapp/browser_install_script/opera" }));
    EXPECT_EQ(progress, "Stap 1");
    EXPECT_EQ(progress_history.front(), "Browserextensie installeren");
}

TEST_F(BrowserTest, OpenBrowsersAreOneWindowPerBrowser)
{
    desktop->executables[12] = "/opt/google/chrome/chrome";
    desktop->executables[13] = "/opt/microsoft/msedge/msedge";
    desktop->list = { { .id = 1, .pid = 12, .title = "Chrome 1" }, { .id = 2, .pid = 11, .title = "Editor" },
        { .id = 3, .pid = 12, .title = "Chrome 2" }, { .id = 4, .pid = 13, .title = "Edge" } };
    auto const open = detect_open_browsers(*context, environment);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 2u);
    EXPECT_EQ((*open)[0].type, BrowserType::Chrome);
    EXPECT_EQ((*open)[0].window.title, "Chrome 1");
    EXPECT_EQ((*open)[1].type, BrowserType::Edge);
    EXPECT_TRUE(logged("Detected 2 open browsers: [\"CHROME: Chrome 1\", \"EDGE: Edge\"]"));
}

} // namespace
} // namespace larkspire::rpa::browser
