// The real agent's link with the backend: started with a stored token that the backend issued, it opens the
// WebSocket with that token and subscribes with the scale factor its display's desktop renders at (Xft.dpi of the
// resources, not the millimetres of the test monitor on a display of the test's own), and once the backend is
// killed and started again on its port it reconnects and subscribes again, with the same token.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "platform/linux/secret_service_credentials.h"
#include "platform/linux/x11_screen.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/stored_token.h"
#include "support/test_backend.h"

// Last: Xlib's macros (None, Status, Success, ...) would break the declarations above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace larkspire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;
constexpr char access_token[] = "access-link";
constexpr char refresh_token[] = "refresh-link";

class ConnectionEndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The keyring first: GLib keeps the session bus it meets first.
        if (auto keyring = test::PrivateKeyring::start())
            s_keyring = std::move(*keyring).release();
        else
            s_setup_error = keyring.error().message;
    }
    static void TearDownTestSuite()
    {
        delete s_keyring;
        s_keyring = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(s_keyring, nullptr) << s_setup_error;
        // Test monitors must not move the windows of the x11 tests beside this one: a display of its own.
        auto display = test::PrivateDisplay::start("1920x1080x24");
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        auto screen = platform::linux::X11Screen::open();
        ASSERT_TRUE(screen) << screen.error().message;
        m_screen = std::move(*screen);
        // One monitor whose millimetres say 144 DPI, which no X11 desktop renders at by itself.
        m_monitors = std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = LARKSPIRE_MONITOR_HOLDER,
            .argv = { "monitor_holder", "*1920/339x1080/191+0+0" },
            .environment = {},
        });
        bool const ready = test::wait_until(
            [&] {
                auto monitors = m_screen->monitors();
                return monitors && monitors->size() == 1 && monitors->front().bounds.width == 1920;
            },
            5s);
        ASSERT_TRUE(ready) << "the test monitors did not appear";

        auto started = test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
        auto const stored = test::store_issued_token(*m_backend, m_store, access_token, refresh_token);
        ASSERT_TRUE(stored) << stored.error().message;
        m_agent = std::make_unique<test::AgentProcess>(*m_backend);
    }
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
        }
        (void)auth::credentials::remove(m_store, build_settings().identifier, auth::credentials::accounts::auth_token);
    }

    // The backend's records of what the agent sent that match `query`, waiting for `count` of them.
    std::vector<json> received(std::string const& query, int count = 1)
    {
        auto answer = m_backend->control("GET",
            fmt::format(
                "/link/received?{}&count={}&wait={}", query, count, std::chrono::milliseconds(timeout).count()));
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? (*answer)["received"].get<std::vector<json>>() : std::vector<json> {};
    }

    bool subscribed_websocket_open() const
    {
        auto const open = m_backend->open_subscribed_links();
        return open && *open > 0;
    }

    std::size_t count_logged(std::string_view message) const
    {
        std::size_t count = 0;
        for (auto const& line : m_agent->log_lines())
            count += line["message"] == message ? 1 : 0;
        return count;
    }

    // What a desktop that scales sets on the root window.
    void set_resources(std::string const& text)
    {
        Display* const display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        XChangeProperty(display, DefaultRootWindow(display), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
            reinterpret_cast<unsigned char const*>(text.data()), static_cast<int>(text.size()));
        XCloseDisplay(display);
    }

    // The subscription that came over the WebSocket: its data as sent, with the members in their order.
    void expect_subscription(json const& record, double scale = 1.5)
    {
        EXPECT_EQ(record["transport"], "ws");
        auto const sent = nlohmann::ordered_json::parse(record["text"].get<std::string>());
        nlohmann::ordered_json const data = {
            { "OS", "LINUX" },
            { "architecture", "linux" },
            { "scaling_factor", { scale } },
            { "scriptLanguage", "javascript" },
            { "version", build_settings().version },
        };
        EXPECT_EQ(sent["data"], data) << record.dump();
    }

    // The upgrades that the backend accepted carried the stored token.
    void expect_upgrades_with_the_stored_token()
    {
        auto const upgrades = m_backend->requests("path=/ws");
        ASSERT_TRUE(upgrades) << upgrades.error().message;
        ASSERT_FALSE(upgrades->empty());
        for (auto const& upgrade : *upgrades) {
            EXPECT_EQ(upgrade["headers"].value("authorization", ""), fmt::format("Bearer {}", access_token))
                << upgrade.dump();
        }
    }

    static inline test::PrivateKeyring* s_keyring = nullptr;
    static inline std::string s_setup_error;
    platform::linux::SecretServiceCredentials m_store;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<platform::linux::X11Screen> m_screen;
    std::unique_ptr<test::SpawnedProcess> m_monitors;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::AgentProcess> m_agent; // Stops first, before the backend and the display.
};

TEST_F(ConnectionEndToEnd, SubscribesOverTheWebSocketAndComesBackToTheBackendRestartedOnItsPort)
{
    set_resources("Xft.antialias:\t1\nXft.dpi:\t144\n");
    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
    auto subscriptions = received("event=computerApp.subscribe&transport=ws");
    ASSERT_EQ(subscriptions.size(), 1u) << m_agent->log_text();
    expect_subscription(subscriptions[0]);
    ASSERT_TRUE(test::wait_until([&] { return subscribed_websocket_open(); }, timeout)) << m_agent->log_text();
    expect_upgrades_with_the_stored_token();

    m_backend->kill();
    ASSERT_TRUE(m_agent->wait_for_log("Disconnected from the backend")) << m_agent->log_text();
    auto const restarted = m_backend->start_again();
    ASSERT_TRUE(restarted) << restarted.error().message;
    auto const back = std::chrono::steady_clock::now();
    // Within the back-off of 5 to 6 s after the last failed attempt, and with the token the backend still knows.
    ASSERT_TRUE(test::wait_until([&] { return subscribed_websocket_open(); }, timeout)) << m_agent->log_text();
    EXPECT_LT(std::chrono::steady_clock::now() - back, 10s);
    subscriptions = received("event=computerApp.subscribe&transport=ws");
    ASSERT_EQ(subscriptions.size(), 1u) << m_agent->log_text();
    expect_subscription(subscriptions[0]);
    expect_upgrades_with_the_stored_token();
    EXPECT_TRUE(test::wait_until([&] { return count_logged("Connected to the backend") >= 2; }, timeout))
        << m_agent->log_text();
    auto const refreshes = m_backend->requests("path=/oauth2/token");
    ASSERT_TRUE(refreshes) << refreshes.error().message;
    EXPECT_TRUE(refreshes->empty()) << m_agent->log_text();
}

TEST_F(ConnectionEndToEnd, SubscribesWithTheScaleOfOneHundredPercentWhenTheDesktopSetsNoXftDpi)
{
    set_resources("Xft.antialias:\t1\n");
    m_agent->start();
    auto const subscriptions = received("event=computerApp.subscribe&transport=ws");
    ASSERT_EQ(subscriptions.size(), 1u) << m_agent->log_text();
    expect_subscription(subscriptions[0], 1.0);
}

} // namespace
} // namespace larkspire
