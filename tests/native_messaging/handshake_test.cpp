#include "native_messaging/handshake.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "native_messaging/listener.h"
#include "platform/linux/xdg_folders.h"
#include "support/temp_folder.h"

namespace larkspire::native_messaging::ipc {
namespace {

using platform::LoopbackConnection;
using platform::LoopbackListener;

std::string text_of(ListenerKey const& key)
{
    return std::string(reinterpret_cast<char const*>(key.data()), key.size());
}

// A listening port with a marker in a private folder; each accepted connection is handed to `peer`.
class Handshake : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (std::size_t index = 0; index < key.size(); ++index)
            key[index] = std::byte(index);
        ASSERT_TRUE(socket);
        port = *socket->port();
        ASSERT_TRUE(write_marker(folders, port, key));
    }
    // Runs `peer` on the next accepted connection, on a thread of its own; gives its outcome.
    template <typename Peer> std::future<IoResult<>> accept_one(Peer peer)
    {
        return std::async(std::launch::async, [this, peer] {
            auto connection = socket->accept();
            if (!connection)
                return IoResult<>(std::unexpected(connection.error()));
            return peer(*connection);
        });
    }
    std::future<IoResult<>> agent()
    {
        return accept_one([this](LoopbackConnection& connection) {
            return run_agent_handshake(connection, key, std::chrono::steady_clock::now() + handshake_deadline);
        });
    }

    test::TempFolder temp;
    platform::linux::XdgFolders folders { "nl.test", { temp.path().string(), std::nullopt, temp.path() } };
    IoResult<LoopbackListener> socket = LoopbackListener::bind_ephemeral();
    std::uint16_t port = 0;
    ListenerKey key {};
};

TEST(Hmac, KnownAnswers)
{
    ListenerKey key;
    for (std::size_t index = 0; index < key.size(); ++index)
        key[index] = std::byte(index);
    EXPECT_EQ(hmac_hex(text_of(key), host_label, 0x1234, "agent-nonce", "host-nonce"),
        "c2224c4a3c54383966e4963d4b5358eb47c35228ec45e4f0093c4fc6bccce79d");
    EXPECT_EQ(hmac_hex(text_of(key), agent_label, std::nullopt, "first", "second"),
        "d34fc8da6741d5e87e2efd5b6f1b1f67286e4574ead5da92b4d98710d3115ce9");
}

TEST_F(Handshake, BothSidesPassAndTheSlotHoldsTheNewConnectionInPlaceOfTheOldOne)
{
    auto other = LoopbackListener::bind_ephemeral();
    ConnectionSlot slot;
    slot.connection = *LoopbackConnection::connect(*other->port());
    auto old_peer = *other->accept();

    auto agent_side = std::async(std::launch::async, [this] {
        auto connection = socket->accept();
        EXPECT_TRUE(run_agent_handshake(*connection, key, std::chrono::steady_clock::now() + handshake_deadline));
        return read_frame(*connection, message_frame_limit);
    });
    auto reading = connect(slot, marker_path(folders));
    ASSERT_TRUE(reading) << reading.error().message;
    {
        std::lock_guard lock(slot.mutex);
        ASSERT_TRUE(slot.connection);
        ASSERT_TRUE(write_frame(*slot.connection, Json { { "after", "handshake" } }));
    }
    auto const frame = agent_side.get();
    ASSERT_TRUE(frame && *frame);
    EXPECT_EQ(**frame, (Json { { "after", "handshake" } }));
    std::byte byte;
    EXPECT_EQ(old_peer.read_some(std::span(&byte, 1)).value_or(1), 0u) << "the old connection is closed";
}

TEST_F(Handshake, AHostWithAStaleKeyIsTurnedAwayWithoutAWord)
{
    auto agent_side = agent();
    ListenerKey stale = key;
    stale[0] = std::byte { 0xff };
    ASSERT_TRUE(write_marker(folders, port, stale));
    ConnectionSlot slot;
    auto const reading = connect(slot, marker_path(folders));
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().message, "closed during the handshake");
    EXPECT_FALSE(slot.connection);
    auto const outcome = agent_side.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, "the host used another key or port");
}

TEST_F(Handshake, TheAgentRejectsRoguePeers)
{
    struct Case {
        char const* name;
        // The auth that the rogue host sends for the agent's nonce (as bytes), or nothing.
        std::function<std::optional<std::string>(std::string const& agent_nonce)> auth;
        std::string error;
    };
    auto const nonce_hex = std::string(64, 'a');
    auto const host_nonce = *hex_decode(nonce_hex);
    auto const good_mac = [&](std::string const& agent_nonce) {
        return hmac_hex(text_of(key), host_label, port, agent_nonce, host_nonce);
    };
    Case const cases[] = {
        { "a frame over the handshake's limit", [](auto&) { return std::string(4097, ' '); },
            "message of 4097 bytes is too large" },
        { "the right proof in upper case",
            [&](auto& nonce) {
                auto mac = good_mac(nonce);
                std::ranges::transform(mac, mac.begin(), ::toupper);
                return json::dump(Json { { "type", "auth" }, { "nonce", nonce_hex }, { "mac", mac } });
            },
            "the host used another key or port" },
        { "no nonce", [](auto&) { return std::string(R"({"type":"auth","mac":"00"})"); }, "handshake without nonce" },
        { "an odd nonce", [](auto&) { return std::string(R"({"type":"auth","nonce":"abc","mac":"00"})"); },
            "invalid nonce" },
        { "no mac",
            [&](auto&) {
                return json::dump(Json { { "type", "auth" }, { "nonce", nonce_hex } });
            },
            "handshake without mac" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        auto agent_side = agent();
        auto rogue = LoopbackConnection::connect(port);
        auto const challenge = read_frame(*rogue, handshake_frame_limit);
        ASSERT_TRUE(challenge && *challenge);
        auto const agent_nonce = *hex_decode((**challenge)["nonce"].get<std::string>());
        EXPECT_EQ((**challenge)["type"], "challenge");
        ASSERT_TRUE(write_text_frame(*rogue, *test_case.auth(agent_nonce)));
        auto const outcome = agent_side.get();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message, test_case.error);
        // Unread bytes make the close a reset.
        std::byte byte;
        EXPECT_EQ(rogue->read_some(std::span(&byte, 1)).value_or(0), 0u) << "closed without an answer";
    }
}

TEST_F(Handshake, AHostThatStaysSilentIsRejectedWhenTheReadTimesOut)
{
    auto agent_side = agent();
    auto rogue = LoopbackConnection::connect(port);
    auto const started = std::chrono::steady_clock::now();
    auto const outcome = agent_side.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, IoErrorKind::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
}

TEST_F(Handshake, APeerThatTricklesItsAuthIsCutOffAtTheDeadline)
{
    auto agent_side = accept_one([this](LoopbackConnection& connection) {
        return run_agent_handshake(connection, key, std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    });
    auto rogue = LoopbackConnection::connect(port);
    ASSERT_TRUE(rogue);
    auto const challenge = read_frame(*rogue, handshake_frame_limit);
    ASSERT_TRUE(challenge && *challenge);
    // A proof that would pass, one byte every 100 ms: each byte comes long before a single read's time-out.
    auto const agent_nonce = *hex_decode((**challenge)["nonce"].get<std::string>());
    auto const host_nonce = std::string(32, 'h');
    auto const auth
        = json::dump(Json { { "type", "auth" }, { "nonce", bridge::hex_encode(std::as_bytes(std::span(host_nonce))) },
            { "mac", hmac_hex(text_of(key), host_label, port, agent_nonce, host_nonce) } });
    std::string frame { char(auth.size() & 0xff), char(auth.size() >> 8), '\0', '\0' };
    frame += auth;
    std::atomic<std::size_t> sent = 0;
    std::atomic<bool> stop = false;
    std::thread trickle([&] {
        for (char const byte : frame) {
            if (stop || !rogue->write_all(std::as_bytes(std::span(&byte, 1))))
                return;
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    auto const outcome = agent_side.get();
    std::size_t const sent_by_then = sent;
    stop = true;
    trickle.join();
    ASSERT_FALSE(outcome) << "the whole frame came";
    EXPECT_EQ(outcome.error().kind, IoErrorKind::TimedOut);
    EXPECT_LT(sent_by_then, frame.size());
}

TEST_F(Handshake, TheHostChecksTheAgentsProofButNotTheChallengesType)
{
    for (bool honest : { true, false }) {
        SCOPED_TRACE(honest ? "honest agent" : "agent with a wrong proof");
        auto rogue_agent = accept_one([&](LoopbackConnection& connection) -> IoResult<> {
            std::string const agent_nonce(32, 'n');
            auto const nonce_hex = bridge::hex_encode(std::as_bytes(std::span(agent_nonce)));
            (void)write_frame(connection, Json { { "type", "something else" }, { "nonce", nonce_hex } });
            auto const auth = read_frame(connection, handshake_frame_limit);
            auto const host_nonce = *hex_decode((**auth)["nonce"].get<std::string>());
            auto mac = hmac_hex(text_of(key), agent_label, port, host_nonce, agent_nonce);
            if (!honest)
                mac = hmac_hex(text_of(key), host_label, port, host_nonce, agent_nonce);
            (void)write_frame(connection, Json { { "type", "auth_ok" }, { "mac", mac } });
            return {};
        });
        ConnectionSlot slot;
        auto const reading = connect(slot, marker_path(folders));
        (void)rogue_agent.get();
        if (honest) {
            EXPECT_TRUE(reading) << reading.error().message;
        } else {
            ASSERT_FALSE(reading);
            EXPECT_EQ(reading.error().message, "the app used another key");
        }
    }
}

TEST_F(Handshake, NoAgentListeningIsTheConnectError)
{
    socket->close();
    ConnectionSlot slot;
    auto const reading = connect(slot, marker_path(folders));
    ASSERT_FALSE(reading);
    EXPECT_NE(reading.error().message.find("Connection refused"), std::string::npos);
}

} // namespace
} // namespace larkspire::native_messaging::ipc
