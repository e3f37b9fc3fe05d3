// The built executable in host mode, with the extension's side on its standard streams and an agent's listener
// in the test.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/random.h"
#include "native_messaging/ipc_fixture.h"
#include "native_messaging/listener.h"
#include "platform/linux/xdg_folders.h"
#include "support/native_host.h"
#include "support/temp_folder.h"

namespace larkspire::native_messaging {
namespace {

namespace test = larkspire::test;

using namespace std::chrono_literals;
using nlohmann::json;

std::string const origin = "chrome-extension://" + configured_build_settings().chrome_extension_id + "/";

class HostProcess : public ::testing::Test {
protected:
    std::filesystem::path data_folder() const { return temp / "data" / configured_build_settings().identifier; }
    bool eventually_logged(std::string const& message) const
    {
        return native_messaging::test::eventually_logged(data_folder() / "logs.jsonl", message);
    }
    // An agent's listener whose marker the host finds.
    std::shared_ptr<IpcListener> start_agent()
    {
        ListenerKey key;
        random_bytes(key);
        auto listener = std::make_shared<IpcListener>(key);
        auto socket = platform::LoopbackListener::bind_ephemeral();
        EXPECT_TRUE(ipc::write_marker(folders, *socket->port(), key));
        std::thread([socket = std::move(*socket), listener]() mutable {
            listener::accept_loop(std::move(socket), listener);
        }).detach();
        return listener;
    }
    std::unique_ptr<test::NativeHost> start_host()
    {
        return std::make_unique<test::NativeHost>(LARKSPIRE_BINARY, temp.path(), origin);
    }

    test::TempFolder temp;
    platform::linux::XdgFolders folders { configured_build_settings().identifier,
        { (temp / "data").string(), std::nullopt, temp.path() } };
};

TEST_F(HostProcess, WithoutAnAgentItAnswersPingsItselfAndEndsWithItsInput)
{
    auto host = start_host();
    host->send({ { "type", "ping" } });
    auto const pong = host->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ((*pong)["type"], "pong");
    EXPECT_EQ((*pong)["data"]["text"],
        "Response from native messaging. (Native messaging only - main app not connected). Received: Message from "
        "Native Messaging");
    EXPECT_EQ((*pong)["data"]["main_app_connected"], false);
    host->send({ { "type", "keepalive" } });
    host->send({ { "type", 5 } });
    host->close_input();
    EXPECT_EQ(host->wait_for_exit(20s), 0);
    EXPECT_TRUE(eventually_logged("Unknown message type: Keepalive"));
    EXPECT_TRUE(eventually_logged(
        "Invalid message from the extension: data did not match any variant of untagged enum MessageType"));
    EXPECT_TRUE(eventually_logged("Native messaging host shutdown complete"));
}

TEST_F(HostProcess, AnInputErrorEndsItWithANonZeroCode)
{
    struct Case {
        std::string bytes;
        std::string logged;
    };
    std::uint32_t const too_large = 67'108'865, empty = 0;
    Case const cases[] = {
        { std::string(reinterpret_cast<char const*>(&too_large), 4),
            "Failed to read message from the extension: message of 67108865 bytes is too large" },
        { std::string(reinterpret_cast<char const*>(&empty), 4), "" },
    };
    for (auto const& test_case : cases) {
        auto host = start_host();
        host->send_raw(test_case.bytes);
        EXPECT_EQ(host->wait_for_exit(20s), 1);
        if (!test_case.logged.empty()) {
            EXPECT_TRUE(eventually_logged(test_case.logged));
        }
        host.reset();
        std::filesystem::remove(temp / "host-in");
        std::filesystem::remove(temp / "host-out");
    }
}

TEST_F(HostProcess, RelaysRequestsAndRepliesBetweenTheAgentAndTheExtension)
{
    auto const agent = start_agent();
    auto host = start_host();
    auto const identify = host->next();
    ASSERT_TRUE(identify);
    EXPECT_EQ(*identify, (json { { "type", "identify" } }));
    host->send({ { "type", "identify" },
        { "data", { { "browser", { { "name", "chromium" } } }, { "extensionVersion", "3.1" } } } });
    ASSERT_TRUE(test::wait_until([&] { return agent->extension_version(BrowserType::Chromium) == "3.1"; }, 20s));

    // The agent's request reaches the extension with its members in name order.
    auto reply = std::async(std::launch::async, [&] {
        return agent->request(BrowserType::Chromium, "query_tabs", { { "url_patterns", { ".*" } } }, 20s);
    });
    auto const request_text = host->next_text();
    ASSERT_TRUE(request_text);
    auto const request = json::parse(*request_text);
    EXPECT_TRUE(request_text->starts_with(R"({"data":{"url_patterns":[".*"]},"id":")")) << *request_text;
    EXPECT_NE(request_text->find(R"(,"response_to":null,"timestamp":)"), std::string::npos);
    EXPECT_TRUE(request_text->ends_with(R"(,"type":"query_tabs"})"));

    // The extension answers in three chunks that arrive out of order.
    std::string const whole = json { { { "id", 1 }, { "url", "http://a/\u00e9" } } }.dump();
    auto const id = request["id"].get<std::string>();
    std::string const pieces[] = { whole.substr(0, 5), whole.substr(5, 7), whole.substr(12) };
    for (int index : { 2, 0, 1 })
        host->send({ { "type", "query_tabs_response" }, { "id", "chunk" },
            { "data",
                { { "parent_id", id }, { "chunk_index", index }, { "total_chunks", 3 },
                    { "chunk_data", pieces[index] } } } });
    auto const answer = reply.get();
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->type, "query_tabs_response");
    EXPECT_EQ(answer->response_to, id);
    EXPECT_EQ(answer->data, json::parse(whole));
    EXPECT_EQ(answer->id.size(), 36u);

    host->send({ { "type", "ping" }, { "data", { { "text", "hello" } } } });
    auto const pong = host->next();
    ASSERT_TRUE(pong);
    EXPECT_TRUE((*pong)["data"]["text"].get<std::string>().starts_with(
        "Response from native messaging. (Connected to main app). Main app response: "
        R"({"main_app_status":"running","text":"Response from main app. Received: hello")"))
        << *pong;
    EXPECT_EQ((*pong)["data"]["main_app_connected"], true);

    // The host's records of an execution, kept in memory from memory_logs_start to memory_logs_end.
    auto const client = agent->connected_clients().at(0);
    auto const empty = agent->send_and_wait(client, Message::create("memory_logs_end", json::object()), 20s);
    ASSERT_TRUE(empty) << empty.error().text;
    EXPECT_EQ(empty->data, (json { { "messages", json::array() } }));
    (void)client->send(Message::create("memory_logs_start", { { "execution_id", 5 } }));
    (void)client->send(Message::create("memory_logs_start", { { "execution_id", "e1" } }));
    ASSERT_TRUE(eventually_logged("Execution e1 started, its log entries are kept in memory until they are uploaded"));
    // Its pong shows that the reading thread has logged the ping.
    host->send({ { "type", "ping" } });
    ASSERT_TRUE(host->next());
    auto const kept = agent->send_and_wait(client, Message::create("memory_logs_end", json::object()), 20s);
    ASSERT_TRUE(kept) << kept.error().text;
    auto const& entries = kept->data["messages"];
    ASSERT_TRUE(entries.is_array());
    EXPECT_TRUE(std::ranges::any_of(entries, [](json const& entry) {
        return entry["message"] == "Handling browser message: Ping " && entry["rpaExecutionId"] == "e1"
            && entry["loggerName"] == "nativeMessaging-host";
    })) << entries.dump();

    host->close_input();
    EXPECT_EQ(host->wait_for_exit(20s), 0);
    EXPECT_TRUE(test::wait_until([&] { return agent->connected_clients().empty(); }, 20s)) << "it said stopping";
}

TEST_F(HostProcess, AHostStartedBeforeTheAgentConnectsWhenTheAgentComes)
{
    auto host = start_host();
    host->send({ { "type", "ping" } });
    ASSERT_TRUE(host->next());
    auto const agent = start_agent();
    auto const identify = host->next();
    ASSERT_TRUE(identify);
    EXPECT_EQ(*identify, (json { { "type", "identify" } }));
    EXPECT_TRUE(test::wait_until([&] { return agent->connected_clients().size() == 1; }, 20s));
}

} // namespace
} // namespace larkspire::native_messaging
