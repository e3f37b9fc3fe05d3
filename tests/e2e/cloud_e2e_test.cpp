// The real agent in cloud mode: no stored login, the metadata stand-in of the test backend giving the signed
// instance identity, a proxy in the environment that would break any request to the stand-in sent through it. The agent
// registers its native-messaging host, signs in with the document and its signature, and its link comes up with the
// cloud token the backend gave.
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 30s;

class CloudEndToEnd : public test::AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        // Cloud mode makes one display the only one: a display of its own, not the one other tests share.
        auto display = test::PrivateDisplay::start("1920x1080x24");
        ASSERT_TRUE(display) << display.error().message;
        m_display = std::move(*display);
        // The test display has no panel, so the desktop wait would last its whole limit: none here.
        std::ifstream file(m_backend->developer_config());
        auto config = json::parse(file);
        config["durations"] = { { "cloudDesktopWaitSeconds", 0 } };
        std::ofstream(m_config) << config.dump();
        m_agent = std::make_unique<test::AgentProcess>(m_config,
            std::map<std::string, std::optional<std::string>> {
                { "http_proxy", "http://127.0.0.1:1" }, { "no_proxy", "localhost" } },
            m_backend.get());
    }

    json cloud_state() const
    {
        auto state = m_backend->control("GET", "/cloud");
        EXPECT_TRUE(state) << state.error().message;
        return state ? *state : json {};
    }
    // A subscribed, open link of the grant of this access token.
    bool link_up_with(std::string const& access_token) const
    {
        auto tokens = m_backend->control("GET", "/tokens");
        auto connections = m_backend->control("GET", "/link/connections");
        if (!tokens || !connections)
            return false;
        for (auto const& token : (*tokens)["tokens"]) {
            if (token["token"] != access_token)
                continue;
            for (auto const& connection : (*connections)["connections"]) {
                if (connection["grant"] == token["grant"] && connection["subscribed"].get<bool>()
                    && connection["closedMs"].is_null())
                    return true;
            }
        }
        return false;
    }

    std::unique_ptr<test::PrivateDisplay> m_display;
    test::TempFolder m_folder;
    std::filesystem::path m_config = m_folder.path() / "developer.json";
};

TEST_F(CloudEndToEnd, SignsInWithTheInstanceIdentityAndConnectsWithTheCloudToken)
{
    m_agent->start({ "cloud" });
    ASSERT_TRUE(m_agent->wait_for_log("Cloud login successful. Token expires in 3600 seconds", timeout))
        << m_agent->log_text();

    auto const state = cloud_state();
    ASSERT_EQ(state["issued"].size(), 1u);
    auto const token = state["issued"][0]["accessToken"].get<std::string>();
    EXPECT_TRUE(test::wait_until([&] { return link_up_with(token); }, timeout)) << m_agent->log_text();

    // The document and its signature as the metadata service gave them, past the proxy of the environment.
    auto const requests = m_backend->requests("method=POST&path=/api/v1/computerapp/cloud/token");
    ASSERT_TRUE(requests) << requests.error().message;
    ASSERT_EQ(requests->size(), 1u);
    EXPECT_EQ(json::parse((*requests)[0]["body"].get<std::string>()),
        (json { { "document", state["document"] }, { "signature", state["signature"] } }));
    EXPECT_EQ(state["metadataRequests"].size(), 3u);

    // Its steps in their order; the host registered by the cloud thread itself.
    for (auto const* line : { "Cloud mode", "Starting cloud login..." })
        EXPECT_TRUE(m_agent->logged(line)) << line;
    EXPECT_TRUE(m_agent->logged_starting_with("Native messaging host registered for "));
    EXPECT_TRUE(
        m_agent->logged_starting_with("Windows is still starting after 0 seconds (no taskbar), logging in anyway"));
    EXPECT_TRUE(m_agent->logged("The browser extension is not registered for Edge, so Edge is not prepared"));
    EXPECT_FALSE(m_agent->logged_starting_with("Cloud login attempt"));
}

} // namespace
} // namespace larkspire
