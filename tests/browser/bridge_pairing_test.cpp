// The pairing of a browser window over a real bridge, with the desktop faked: a simulated browser that, on enter
// after a paste, opens the pasted pair.html the way the extension does (a WebSocket client that authenticates
// with the token and identifies itself).
#include <charconv>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/bridge_fixture.h"
#include "browser/bridge_pairing.h"
#include "rpa/engine/context.h"

namespace larkspire::native_messaging::test {
namespace {

using larkspire::test::BridgeClient;
using nlohmann::json;
using rpa::browser::PairingEnvironment;
using rpa::desktop::WindowInfo;
using namespace std::chrono_literals;

// Sleeps move a clock of its own; nothing is paused or stopped.
class FakeContext final : public rpa::browser::AutomationContext {
public:
    rpa::api::HostResult<> check() override { return {}; }
    rpa::api::HostResult<> sleep(std::chrono::milliseconds duration) override
    {
        now += duration;
        return {};
    }
    void run_input(std::function<void()> const& action) override { action(); }
    std::chrono::nanoseconds elapsed() override { return now; }
    std::chrono::nanoseconds now { 0 };
};

// What the extension does with the pasted page when the user presses enter.
enum class Page { Pairs, PairsWithoutIdentify, NotInstalled, NativeMessagingMeanwhile };

class PairingTest : public BridgeTest {
protected:
    PairingTest()
    {
        bridge = start();
        environment.start_bridge = [this](std::shared_ptr<IpcListener>) {
            ++bridge_starts;
            return bridge;
        };
        environment.activate = [this](WindowInfo const& window, auto const&) { activated.push_back(window.title); };
        environment.foreground = [this] { return foreground; };
        environment.visible_windows = [this] { return windows; };
        environment.browser_type_of_process = [](std::string_view name) -> std::optional<BrowserType> {
            if (name == "chrome")
                return BrowserType::Chrome;
            if (name == "msedge")
                return BrowserType::Edge;
            if (name == "opera")
                return BrowserType::Opera;
            return std::nullopt;
        };
        environment.press_keys = [this](std::vector<std::string> const& keys) -> rpa::api::HostResult<> {
            pressed.push_back(fmt::format("{}", fmt::join(keys, "+")));
            if (keys == std::vector<std::string> { "enter" })
                open_page();
            if (after_key && keys == *after_key)
                foreground = WindowInfo { "Rekenmachine", "calculator", 9, 9 };
            return {};
        };
        environment.paste_with_restore = [this](std::string const& text, auto&) -> rpa::api::HostResult<> {
            pressed.push_back("paste");
            pasted = text;
            return {};
        };
    }

    // The fragment's port and token, as pair.html reads them.
    void open_page()
    {
        auto const fragment = pasted.substr(pasted.find('#') + 1);
        auto const port_text = fragment.substr(5, fragment.find('&') - 5);
        std::uint16_t port = 0;
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        auto const token = larkspire::test::from_hex(fragment.substr(fragment.find("token=") + 6));
        if (page == Page::NotInstalled) {
            BridgeClient stranger(port, allowed_origin);
            stranger.answer_challenge(std::string(32, 'x'));
            (void)stranger.read();
            return;
        }
        if (page == Page::NativeMessagingMeanwhile) {
            auto const client = listener->add_localhost_client([](Message) { return true; });
            client->set_identity(chrome_or_edge, "1.0");
            return;
        }
        extension = std::make_unique<BridgeClient>(port, allowed_origin);
        extension->answer_challenge(token);
        (void)extension->read(); // auth_ok
        (void)extension->read(); // pair_key
        auto const identify = json::parse(extension->read().text);
        if (page == Page::PairsWithoutIdentify)
            return;
        extension->send_text(json { { "type", "identify" }, { "id", identify.at("id") },
            { "data", { { "browser", { { "name", lower_name(chrome_or_edge) } } }, { "extensionVersion", "3.1" } } } }
                                 .dump());
        ASSERT_TRUE(larkspire::test::wait_until(
            [&] { return listener->extension_version(chrome_or_edge).has_value(); }, std::chrono::seconds(10)));
    }

    rpa::api::HostResult<bool> pair(BrowserType type)
    {
        chrome_or_edge = type;
        return rpa::browser::pair_with_bridge(context, listener, type, windows.at(0), environment);
    }

    std::shared_ptr<bridge::LocalhostBridge> bridge;
    PairingEnvironment environment;
    FakeContext context;
    int bridge_starts = 0;
    std::vector<WindowInfo> windows { { "Nieuw tabblad - Google Chrome", "chrome", 1, 100 } };
    std::optional<WindowInfo> foreground = windows.at(0);
    std::optional<std::vector<std::string>> after_key; // After this key another program comes to the front.
    Page page = Page::Pairs;
    BrowserType chrome_or_edge = BrowserType::Chrome;
    std::vector<std::string> activated;
    std::vector<std::string> pressed;
    std::string pasted;
    std::unique_ptr<BridgeClient> extension;
};

TEST_F(PairingTest, BrowsersWithoutTheBridgeAreNotPaired)
{
    for (auto const type : { BrowserType::Opera, BrowserType::Chromium, BrowserType::Firefox }) {
        auto const paired = pair(type);
        ASSERT_TRUE(paired);
        EXPECT_FALSE(*paired);
    }
    EXPECT_EQ(bridge_starts, 3);
    EXPECT_TRUE(pressed.empty());
}

TEST_F(PairingTest, TheExtensionUsesTheTokenAndIdentifies)
{
    auto const paired = pair(BrowserType::Chrome);
    ASSERT_TRUE(paired) << paired.error().text;
    EXPECT_TRUE(*paired);
    EXPECT_EQ(activated, std::vector<std::string> { "Nieuw tabblad - Google Chrome" });
    EXPECT_EQ(pressed, (std::vector<std::string> { "ctrl+n", "ctrl+l", "paste", "delete", "enter" }));
    EXPECT_TRUE(pasted.starts_with(
        fmt::format("chrome-extension://{}/pair.html#port={}&token=", test_extension, bridge->port())));
    EXPECT_EQ(pasted.size(), pasted.find("token=") + 6 + 64);
    EXPECT_TRUE(bridge->pairing_token_used());
    EXPECT_TRUE(
        was_logged(fmt::format("Pairing CHROME extension with the localhost bridge on port {}", bridge->port())));
    EXPECT_TRUE(was_logged("Pairing page of CHROME opened"));
}

TEST_F(PairingTest, AnotherProgramInFrontStopsTheTypingAndCancelsTheToken)
{
    after_key = std::vector<std::string> { "ctrl", "n" };
    auto const paired = pair(BrowserType::Chrome);
    ASSERT_TRUE(paired);
    EXPECT_FALSE(*paired);
    EXPECT_EQ(pressed, std::vector<std::string> { "ctrl+n" });
    EXPECT_TRUE(was_logged("CHROME is not the active window, not pairing: title=Rekenmachine"));
    // The token that was made can't pair any more.
    std::lock_guard lock(bridge->pairing_mutex);
    EXPECT_FALSE(bridge->pairing.token);
    EXPECT_FALSE(bridge->pairing.used);
}

TEST_F(PairingTest, ANativeMessagingConnectionMeanwhileCancelsThePairing)
{
    page = Page::NativeMessagingMeanwhile;
    windows = { { "Nieuw tabblad - Microsoft Edge", "msedge", 3, 102 } };
    foreground = windows.at(0);
    auto const paired = pair(BrowserType::Edge);
    ASSERT_TRUE(paired);
    EXPECT_TRUE(*paired);
    EXPECT_TRUE(was_logged("EDGE extension connected over native messaging while pairing, so pairing is cancelled"));
    std::lock_guard lock(bridge->pairing_mutex);
    EXPECT_FALSE(bridge->pairing.token);
}

TEST_F(PairingTest, AnUnusedTokenEndsThePairingAfterTwelveSeconds)
{
    page = Page::NotInstalled;
    auto const paired = pair(BrowserType::Chrome);
    ASSERT_TRUE(paired);
    EXPECT_FALSE(*paired);
    EXPECT_GE(context.now, 12s);
    EXPECT_LT(context.now, 13s);
    EXPECT_TRUE(was_logged("CHROME extension did not use the pairing token, it is probably not installed. Since the "
                           "pairing started, 1 connections reached the localhost bridge and 1 of them used a key or "
                           "pairing token"));
    std::lock_guard lock(bridge->pairing_mutex);
    EXPECT_FALSE(bridge->pairing.token);
}

TEST_F(PairingTest, ATokenUsedWithoutIdentifyIsAnInternalError)
{
    page = Page::PairsWithoutIdentify;
    auto const paired = pair(BrowserType::Chrome);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error(),
        (rpa::api::HostError { rpa::api::HostErrorKind::InternalError,
            "CHROME extension paired with the localhost bridge, but did not identify itself" }));
    EXPECT_GE(context.now, 15s);
}

TEST_F(PairingTest, AStoppedExecutionEndsThePairingBeforeAnyKey)
{
    rpa::RpaContext::Parts parts;
    parts.execution_id = "exec-1";
    parts.temp_dir = temp.path() / "exec";
    rpa::RpaContext execution(std::move(parts));
    execution.stop(rpa::StopReason::TimeLimit);
    rpa::browser::ExecutionAutomationContext automation(execution);
    auto const paired
        = rpa::browser::pair_with_bridge(automation, listener, BrowserType::Chrome, windows.at(0), environment);
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().kind, rpa::api::HostErrorKind::ExecutionStopped);
    EXPECT_TRUE(pressed.empty());
}

TEST_F(PairingTest, TheTrayPairsTheFirstWindowOfEachBrowserNotConnected)
{
    // Chrome is connected; of the two Edge windows the first is paired.
    auto const chrome = listener->add_localhost_client([](Message) { return true; });
    chrome->set_identity(BrowserType::Chrome, "1.0");
    windows = { { "Google Chrome", "chrome", 1, 100 }, { "Opera", "opera", 2, 101 },
        { "Eerste - Edge", "msedge", 3, 102 }, { "Tweede - Edge", "msedge", 4, 102 } };
    foreground = windows.at(2);
    chrome_or_edge = BrowserType::Edge;
    rpa::browser::pair_browsers(listener, environment);
    EXPECT_EQ(activated, std::vector<std::string> { "Eerste - Edge" });
    EXPECT_TRUE(was_logged("EDGE extension paired with the localhost bridge"));

    logs::reset_throttles_for_tests();
    activated.clear();
    windows.resize(2);
    rpa::browser::pair_browsers(listener, environment);
    EXPECT_TRUE(activated.empty());
    EXPECT_TRUE(was_logged("No open browser windows to pair, connected: [\"CHROME\", \"EDGE\"]"));
}

} // namespace
} // namespace larkspire::native_messaging::test
