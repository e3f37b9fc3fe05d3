// The localhost bridge with real WebSocket clients on 127.0.0.1: the start on the port range, the Origin check,
// the authentication with key and token, and the message loop with the listener behind it.
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "browser/bridge_auth.h"
#include "browser/bridge_fixture.h"

namespace larkspire::native_messaging::test {
namespace {

using larkspire::test::BridgeClient;
using Kind = BridgeClient::Frame::Kind;
using nlohmann::json;

TEST_F(BridgeTest, StartsOnTheFirstFreePortOfTheRangeAndLaterWhenAPortWasFreed)
{
    std::uint16_t first = 0;
    auto held = hold_free_range(first);
    held.resize(5); // Ports first+5 .. first+9 are free again.
    auto cfg = config();
    cfg.first_port = first;
    auto const bridge = bridge::start_unshared(listener, cfg);
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->port(), first + 5);
    EXPECT_TRUE(was_logged(fmt::format("Localhost bridge started on port {} for [\"CHROME\", \"EDGE\"], ports in use: "
                                       "[{}, {}, {}, {}, {}]",
        first + 5, first, first + 1, first + 2, first + 3, first + 4)));

    std::uint16_t other = 0;
    auto all = hold_free_range(other);
    cfg.first_port = other;
    EXPECT_FALSE(bridge::start_unshared(listener, cfg));
    EXPECT_TRUE(was_logged(fmt::format("Localhost bridge could not start, all ports are in use: [{}]",
        fmt::join(std::views::iota(0, 10) | std::views::transform([&](int i) { return other + i; }), ", "))));
    all[3].reset();
    auto const later = bridge::start_unshared(listener, cfg);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->port(), other + 3);
}

TEST_F(BridgeTest, TheProcessBridgeStartsOnce)
{
    std::uint16_t range = 0;
    hold_free_range(range);
    auto cfg = config();
    cfg.first_port = range;
    ASSERT_TRUE(bridge::start_unshared(listener, config()));
    EXPECT_EQ(bridge::running(), nullptr) << "a bridge of a test's own is not the process's";
    auto const first = bridge::start(listener, cfg);
    ASSERT_TRUE(first);
    EXPECT_EQ(bridge::running(), first);
    auto const second = bridge::start(std::make_shared<IpcListener>(ListenerKey {}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(second->port(), first->port());
    EXPECT_EQ(second->key(), first->key());
}

TEST_F(BridgeTest, OnlyTheExactOriginGetsTheChallenge)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    {
        BridgeClient client(bridge->port(), allowed_origin);
        EXPECT_EQ(client.status(), 101);
        auto const challenge = client.read();
        ASSERT_EQ(challenge.kind, Kind::Text);
        auto const value = json::parse(challenge.text);
        EXPECT_EQ(value.at("type"), "auth_challenge");
        EXPECT_EQ(value.at("app"), "larkspire");
        EXPECT_EQ(value.at("reason"), "native_messaging_blocked");
        EXPECT_EQ(value.at("nonce").get<std::string>().size(), 64u);
    }
    for (std::optional<std::string> const& origin : { std::optional<std::string>(allowed_origin + "/"),
             std::optional<std::string>("chrome-extension://ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"),
             std::optional<std::string>("https://example.org"), std::optional<std::string>() }) {
        SCOPED_TRACE(origin.value_or("(none)"));
        logs::reset_throttles_for_tests();
        BridgeClient client(bridge->port(), origin);
        EXPECT_EQ(client.status(), 403);
        EXPECT_TRUE(eventually_logged("Localhost bridge handshake failed: HTTP error: 403 Forbidden"));
    }
    EXPECT_TRUE(larkspire::test::wait_until([&] { return bridge->connections.load() == 5; }, std::chrono::seconds(10)));
    EXPECT_EQ(bridge->auth_attempts.load(), 0u);
}

TEST_F(BridgeTest, ASilentClientFailsTheHandshakeAfterTheReadLimit)
{
    auto cfg = config();
    cfg.handshake_deadline = std::chrono::milliseconds(300);
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    auto const connection = platform::LoopbackConnection::connect(bridge->port());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(eventually_logged("Localhost bridge handshake failed: The socket was closed due to a timeout"));
}

TEST_F(BridgeTest, RefusedRepliesNameTheirReason)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    auto const key = key_text(*bridge);
    struct Case {
        std::string name;
        std::function<void(BridgeClient&, std::string const& agent_nonce)> reply;
        std::string reason;
    };
    auto const mac_over = [&](BridgeClient& client, std::string const& agent_nonce, std::string const& nonce) {
        char const port[2] = { static_cast<char>(client.port() & 0xff), static_cast<char>(client.port() >> 8) };
        return larkspire::test::hmac_sha256_hex(key, { "ext", { port, 2 }, agent_nonce, nonce });
    };
    std::vector<Case> const cases {
        { "binary", [](BridgeClient& c, auto const&) { c.send_binary("{}"); }, "the reply isn't text" },
        { "bad JSON", [](BridgeClient& c, auto const&) { c.send_text("{\"type\":"); },
            "the reply isn't valid: parse error at line 1, column 9: syntax error while parsing value - unexpected "
            "end of input; expected '[', '{', or a literal" },
        { "type x", [](BridgeClient& c, auto const&) { c.send_text(R"({"type":"x"})"); },
            "the reply isn't valid: unknown variant `x`, expected `auth` or `unpaired`" },
        { "odd nonce",
            [](BridgeClient& c, auto const&) { c.send_text(R"({"type":"auth","nonce":"abc","hmac":"00"})"); },
            "the reply has no valid nonce" },
        { "no nonce", [](BridgeClient& c, auto const&) { c.send_text(R"({"type":"auth","hmac":"00"})"); },
            "the reply has no valid nonce" },
        { "no hmac", [](BridgeClient& c, auto const&) { c.send_text(R"({"type":"auth","nonce":"00"})"); },
            "the reply has no hmac, the extension is too old" },
        { "wrong mac",
            [](BridgeClient& c, auto const&) {
                c.send_text(json { { "type", "auth" }, { "nonce", "" }, { "hmac", std::string(64, '0') } }.dump());
            },
            "the extension used a wrong key or pairing token" },
        { "upper-case mac",
            [&](BridgeClient& c, std::string const& agent_nonce) {
                auto mac = mac_over(c, agent_nonce, "");
                std::ranges::transform(mac, mac.begin(), [](char x) { return static_cast<char>(std::toupper(x)); });
                c.send_text(json { { "type", "auth" }, { "nonce", "" }, { "hmac", mac } }.dump());
            },
            "the extension used a wrong key or pairing token" },
        { "too long", [](BridgeClient& c, auto const&) { c.send_text(std::string(4097, ' ')); },
            "no reply: The WebSocket message exceeded the locally configured limit" },
    };
    std::uint64_t attempts = 0;
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        logs::reset_throttles_for_tests();
        BridgeClient client(bridge->port(), allowed_origin);
        auto const challenge = client.read();
        ASSERT_EQ(challenge.kind, Kind::Text);
        row.reply(client, larkspire::test::from_hex(json::parse(challenge.text).at("nonce").get<std::string>()));
        EXPECT_EQ(client.read().kind, Kind::Closed);
        EXPECT_TRUE(eventually_logged("Localhost bridge handshake failed: " + row.reason));
        if (row.reason.starts_with("the reply has") || row.reason.starts_with("the extension"))
            ++attempts;
        EXPECT_EQ(bridge->auth_attempts.load(), attempts);
    }
    EXPECT_TRUE(was_logged(
        "Localhost bridge rejected a connection, because there is no pairing token, it was cancelled or not created"));
    EXPECT_TRUE(listener->connected_clients().empty());
}

TEST_F(BridgeTest, TheTokenPairsOnceAndHandsOverTheKey)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    auto const token_bytes = bridge->make_pairing_token();
    std::string const token(reinterpret_cast<char const*>(token_bytes.data()), token_bytes.size());

    BridgeClient paired(bridge->port(), allowed_origin);
    paired.answer_challenge(token, "");
    auto const ok = paired.read();
    ASSERT_EQ(ok.kind, Kind::Text);
    EXPECT_EQ(json::parse(ok.text), (json { { "mac", paired.expected_agent_mac(token) }, { "type", "auth_ok" } }));
    auto const key = paired.read();
    ASSERT_EQ(key.kind, Kind::Text);
    EXPECT_EQ(json::parse(key.text),
        (json { { "data", { { "key", larkspire::test::to_hex(key_text(*bridge)) } } }, { "type", "pair_key" } }));
    auto const identify = paired.read();
    ASSERT_EQ(identify.kind, Kind::Text);
    EXPECT_EQ(json::parse(identify.text).at("type"), "identify");
    EXPECT_TRUE(bridge->pairing_token_used());
    EXPECT_TRUE(eventually_logged(
        fmt::format("Extension paired over localhost connection {}", listener->connected_clients().at(0)->id())));

    BridgeClient again(bridge->port(), allowed_origin);
    again.answer_challenge(token);
    EXPECT_EQ(again.read().kind, Kind::Closed);
    EXPECT_TRUE(
        eventually_logged("Localhost bridge rejected a connection, because the pairing token was already used"));

    // The key from pair_key works without touching the pairing.
    BridgeClient with_key(bridge->port(), allowed_origin);
    with_key.answer_challenge(larkspire::test::from_hex(json::parse(key.text).at("data").at("key").get<std::string>()));
    auto const second_ok = with_key.read();
    ASSERT_EQ(second_ok.kind, Kind::Text);
    EXPECT_EQ(json::parse(second_ok.text).at("mac"), with_key.expected_agent_mac(key_text(*bridge)));
    EXPECT_EQ(json::parse(with_key.read().text).at("type"), "identify");
    std::lock_guard lock(bridge->pairing_mutex);
    EXPECT_TRUE(bridge->pairing.used);
    EXPECT_FALSE(bridge->pairing.token);
}

TEST_F(BridgeTest, TheTokenIsValidUntilItsExpiryInstantAndThenStaysRefused)
{
    bridge::LocalhostBridge bridge(config(), {}, 43631);
    auto const token_bytes = bridge.make_pairing_token();
    std::string const token(reinterpret_cast<char const*>(token_bytes.data()), token_bytes.size());
    std::string const agent_nonce(32, 'a');
    auto const mac = larkspire::test::hmac_sha256_hex(token, { "ext", "\x6f\xaa", agent_nonce, "" });
    auto const expires = *bridge.pairing.expires;
    auto const reply = json { { "type", "auth" }, { "nonce", "" }, { "hmac", mac } }.dump();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto const late = bridge::judge_reply(bridge, reply, agent_nonce, expires + std::chrono::nanoseconds(1));
        ASSERT_TRUE(std::holds_alternative<bridge::Rejected>(late));
        EXPECT_TRUE(bridge.pairing.token);
    }
    EXPECT_TRUE(was_logged("Localhost bridge rejected a connection, because the pairing token expired"));
    auto const in_time = bridge::judge_reply(bridge, reply, agent_nonce, expires);
    ASSERT_TRUE(std::holds_alternative<bridge::Authenticated>(in_time));
    EXPECT_TRUE(std::get<bridge::Authenticated>(in_time).with_token);
    EXPECT_EQ(bridge.auth_attempts.load(), 3u);
}

TEST_F(BridgeTest, AnUnpairedExtensionIsLoggedWithItsBrowsersDiagnostics)
{
    auto cfg = config();
    cfg.diagnose
        = [](BrowserType type) { return fmt::format(", native messaging host: {} missing", upper_name(type)); };
    bridge::LocalhostBridge bridge(cfg, {}, 43631);
    struct Case {
        json reply;
        std::string detail;
    };
    for (auto const& [reply, detail] : std::vector<Case> {
             { { { "type", "unpaired" }, { "browser", "Chrome" }, { "extensionVersion", "1.2" } },
                 "\"Chrome\" version \"1.2\", native messaging error: null, last pairing: null, native messaging host: "
                 "CHROME missing" },
             { { { "type", "unpaired" }, { "browser", " chrome" }, { "nativeError", "blocked" } },
                 "\" chrome\" version null, native messaging error: \"blocked\", last pairing: null" },
             { { { "type", "unpaired" }, { "browser", 5 }, { "lastPairing", 17 } },
                 "5 version null, native messaging error: null, last pairing: 17" } }) {
        logs::reset_throttles_for_tests();
        auto const outcome = bridge::judge_reply(bridge, reply.dump(), std::string(32, 'a'));
        EXPECT_TRUE(std::holds_alternative<bridge::WaitingForPairing>(outcome));
        EXPECT_TRUE(was_logged("An extension is waiting to be paired: " + detail)) << detail;
    }
    EXPECT_EQ(bridge.auth_attempts.load(), 0u);
    EXPECT_TRUE(std::holds_alternative<bridge::Rejected>(
        bridge::judge_reply(bridge, R"({"type":"auth","type":"auth"})", std::string(32, 'a'))));
}

TEST_F(BridgeTest, TheLoopHandsResponsesToTheListenerAndAnswersPings)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    auto client = authenticated(*bridge);
    auto const identify = json::parse(client->read().text);
    ASSERT_EQ(identify.at("type"), "identify");
    client->send_text(json { { "type", "identify" }, { "id", identify.at("id") },
        { "data", { { "browser", { { "name", "chrome" } } }, { "extensionVersion", "2.0" } } } }
                          .dump());
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] { return listener->extension_version(BrowserType::Chrome) == "2.0"; }, std::chrono::seconds(10)));

    client->send_text(R"({"type":"keepalive"})");
    client->send_text(R"({"type":"ping","id":"p1"})");
    auto const pong = json::parse(client->read().text);
    EXPECT_EQ(pong.at("type"), "pong");
    EXPECT_FALSE(pong.contains("id"));
    EXPECT_FALSE(pong.contains("response_to"));
    EXPECT_EQ(pong.at("data").at("text"), "Response from the Larkspire app over localhost.");
    EXPECT_EQ(pong.at("data").at("main_app_connected"), true);
    EXPECT_EQ(pong.at("data").at("bridge_status"), "running");

    client->send_text(R"({"type":5})");
    client->send_text(R"({"type":"foo"})");
    client->send_text(R"({"type":"query_tabs_response","data":[1]})");
    std::optional<Reply> reply;
    std::thread asking([&] {
        reply = listener->request(
            BrowserType::Chrome, "query_tabs", json { { "url_patterns", json::array() } }, std::chrono::seconds(10));
    });
    auto const request = json::parse(client->read().text);
    EXPECT_EQ(request.at("type"), "query_tabs");
    client->send_text(
        json { { "type", "query_tabs_response" }, { "id", request.at("id") }, { "data", { { "tabs", 3 } } } }.dump());
    asking.join();
    ASSERT_TRUE(reply && *reply) << (reply ? reply->error().text : "no reply");
    EXPECT_EQ((*reply)->type, "query_tabs_response");
    EXPECT_EQ((*reply)->response_to, request.at("id").get<std::string>());
    EXPECT_EQ((*reply)->data, (json { { "tabs", 3 } }));

    EXPECT_TRUE(eventually_logged("Unknown message type from extension over localhost: foo"));
    EXPECT_TRUE(eventually_logged("No handler for message type: query_tabs_response and response_to: None"));
    auto const all = logged();
    EXPECT_TRUE(std::ranges::any_of(
        all, [](auto const& line) { return line.starts_with("Invalid message from extension over localhost: "); }));
    EXPECT_EQ(listener->connected_clients().size(), 1u);

    client->close();
    EXPECT_TRUE(
        larkspire::test::wait_until([&] { return listener->connected_clients().empty(); }, std::chrono::seconds(10)));
}

TEST_F(BridgeTest, PingsKeepAnsweringConnectionsAndCloseSilentOnes)
{
    auto cfg = config();
    cfg.ping_interval = std::chrono::milliseconds(200);
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    auto answering = authenticated(*bridge);
    auto silent = authenticated(*bridge);
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] { return listener->connected_clients().size() == 2; }, std::chrono::seconds(10)));
    auto const answering_client = listener->connected_clients().at(0);
    auto const silent_id = listener->connected_clients().at(1)->id();
    // Reading answers the pings: the answering client reads until the agent sends it something.
    BridgeClient::Frame received;
    std::thread reading([&] {
        do
            received = answering->read(std::chrono::seconds(20));
        while (received.kind == Kind::Text && json::parse(received.text).at("type") == "identify");
    });
    EXPECT_TRUE(eventually_logged(fmt::format("Localhost connection {} gave no pong, closing it", silent_id)));
    EXPECT_TRUE(larkspire::test::wait_until(
        [&] { return listener->connected_clients().size() == 1; }, std::chrono::seconds(10)));
    auto last = silent->read();
    while (last.kind == Kind::Text)
        last = silent->read();
    // Its close frame came while the bridge had already let the socket go: answering it may fail.
    EXPECT_TRUE(last.kind == Kind::Closed || last.kind == Kind::Failed) << last.text;
    // Older than the silent one, so it went through as many pings, and answered them.
    EXPECT_EQ(listener->connected_clients(), std::vector { answering_client });
    (void)answering_client->send(Message::create("end_session", json::object()));
    reading.join();
    EXPECT_EQ(received.kind, Kind::Text);
    EXPECT_EQ(json::parse(received.text).at("type"), "end_session");
}

TEST_F(BridgeTest, ASecondConnectionOfTheSameBrowserReplacesTheFirst)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    auto const identify_as_chrome = [&](BridgeClient& client) {
        auto const identify = json::parse(client.read().text);
        client.send_text(json { { "type", "identify" }, { "id", identify.at("id") },
            { "data", { { "browser", { { "name", "chrome" } } }, { "extensionVersion", "2.0" } } } }
                             .dump());
    };
    auto first = authenticated(*bridge);
    identify_as_chrome(*first);
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] { return listener->extension_version(BrowserType::Chrome).has_value(); }, std::chrono::seconds(10)));
    auto const first_id = listener->connected_clients().at(0)->id();
    auto second = authenticated(*bridge);
    identify_as_chrome(*second);
    EXPECT_TRUE(eventually_logged(fmt::format("Localhost connection {} was replaced, closing it", first_id)));
    EXPECT_EQ(first->read().kind, Kind::Closed);
    EXPECT_TRUE(larkspire::test::wait_until(
        [&] { return listener->connected_clients().size() == 1; }, std::chrono::seconds(10)));
}

TEST_F(BridgeTest, ConnectionsBeyondTheBoundOfAuthenticatedOnesAreClosedAndAThreadFailureKeepsAccepting)
{
    auto cfg = config();
    cfg.max_connections = 1;
    std::atomic<bool> fail_next = false;
    cfg.start_thread = [&](std::function<void()> body) -> Result<> {
        if (fail_next.exchange(false))
            return error_text("no threads left");
        return start_detached_thread(std::move(body));
    };
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    auto first = authenticated(*bridge);
    BridgeClient refused(bridge->port(), allowed_origin);
    EXPECT_NE(refused.status(), 101);
    EXPECT_TRUE(eventually_logged("Localhost bridge could not accept a connection: 1 connections are open already"));
    first->close();
    ASSERT_TRUE(
        larkspire::test::wait_until([&] { return bridge->active_connections.load() == 0; }, std::chrono::seconds(10)));
    fail_next = true;
    BridgeClient unserved(bridge->port(), allowed_origin);
    EXPECT_NE(unserved.status(), 101);
    EXPECT_TRUE(eventually_logged("Localhost bridge could not accept a connection: no threads left"));
    BridgeClient served(bridge->port(), allowed_origin);
    EXPECT_EQ(served.status(), 101);
}

TEST_F(BridgeTest, APairingExtensionGetsInWhileUnauthenticatedConnectionsHoldEverySlot)
{
    auto cfg = config();
    cfg.max_connections = 4;
    cfg.handshake_deadline = std::chrono::seconds(60);
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    // Upgraded and challenged, they never answer.
    std::vector<std::unique_ptr<BridgeClient>> holders;
    for (std::size_t index = 0; index < cfg.max_connections; ++index) {
        holders.push_back(std::make_unique<BridgeClient>(bridge->port(), allowed_origin));
        ASSERT_EQ(holders.back()->status(), 101);
        ASSERT_EQ(holders.back()->read().kind, Kind::Text);
    }
    auto const token_bytes = bridge->make_pairing_token();
    std::string const token(reinterpret_cast<char const*>(token_bytes.data()), token_bytes.size());
    BridgeClient pairing(bridge->port(), allowed_origin);
    ASSERT_EQ(pairing.status(), 101);
    pairing.answer_challenge(token);
    auto const ok = pairing.read();
    ASSERT_EQ(ok.kind, Kind::Text) << ok.text;
    EXPECT_EQ(json::parse(ok.text).at("mac"), pairing.expected_agent_mac(token));
    EXPECT_TRUE(bridge->pairing_token_used());

    // The oldest of them made room; the others still wait.
    auto const oldest = holders.front()->read();
    EXPECT_TRUE(oldest.kind == Kind::Closed || oldest.kind == Kind::Failed) << oldest.text;
    EXPECT_TRUE(
        eventually_logged("Localhost bridge handshake failed: it made room for a newer connection, all 4 were taken"));
    EXPECT_TRUE(larkspire::test::wait_until(
        [&] { return bridge->active_connections.load() == cfg.max_connections; }, std::chrono::seconds(10)))
        << "the paired one and three of them";
}

TEST_F(BridgeTest, OneDeadlineFromTheAcceptBoundsTheUpgradeAndTheAuthenticationTogether)
{
    auto cfg = config();
    cfg.handshake_deadline = std::chrono::milliseconds(2000);
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    // Each step well within the deadline, both together past it.
    std::chrono::milliseconds const step(1200);
    BridgeClient slow(bridge->port(), allowed_origin, std::chrono::seconds(10), step);
    ASSERT_EQ(slow.status(), 101);
    auto const challenge = slow.read();
    ASSERT_EQ(challenge.kind, Kind::Text);
    auto const agent_nonce = larkspire::test::from_hex(json::parse(challenge.text).at("nonce").get<std::string>());
    char const port[2] = { static_cast<char>(slow.port() & 0xff), static_cast<char>(slow.port() >> 8) };
    auto const mac = larkspire::test::hmac_sha256_hex(key_text(*bridge), { "ext", { port, 2 }, agent_nonce, "" });
    std::this_thread::sleep_for(step);
    (void)slow.send_text(json { { "type", "auth" }, { "nonce", "" }, { "hmac", mac } }.dump());
    auto const answer = slow.read();
    EXPECT_NE(answer.kind, Kind::Text) << answer.text;
    EXPECT_TRUE(
        eventually_logged("Localhost bridge handshake failed: no reply: The socket was closed due to a timeout"));
    EXPECT_TRUE(listener->connected_clients().empty());
}

TEST_F(BridgeTest, RefusedRepliesOfAFloodAreHeldToAFewLines)
{
    auto const bridge = start();
    ASSERT_TRUE(bridge);
    for (int index = 0; index < 20; ++index) {
        BridgeClient guessing(bridge->port(), allowed_origin);
        guessing.answer_challenge(std::string(32, static_cast<char>(index)));
        EXPECT_EQ(guessing.read().kind, Kind::Closed);
        // Replies the reader refuses, each with a text of its own.
        BridgeClient garbled(bridge->port(), allowed_origin);
        ASSERT_EQ(garbled.read().kind, Kind::Text);
        (void)garbled.send_text("{\"type\":" + std::string(static_cast<std::size_t>(index), ' '));
        EXPECT_EQ(garbled.read().kind, Kind::Closed);
    }
    auto const count = [&](std::string_view prefix) {
        return std::ranges::count_if(logged(), [&](std::string const& line) { return line.starts_with(prefix); });
    };
    EXPECT_EQ(count("Localhost bridge rejected a connection, because "), 3);
    EXPECT_EQ(count("Localhost bridge handshake failed: "), 3);
    EXPECT_EQ(bridge->auth_attempts.load(), 20u);
}

TEST_F(BridgeTest, APeerThatPingsAndNeverReadsIsClosed)
{
    // The peer never reads, so it answers none of the bridge's own pings either: their deadline must not end it
    // first where the sending takes long (the sanitized build).
    auto cfg = config();
    cfg.ping_interval = std::chrono::minutes(10);
    auto const bridge = start(cfg);
    ASSERT_TRUE(bridge);
    auto client = authenticated(*bridge);
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] { return listener->connected_clients().size() == 1; }, std::chrono::seconds(10)));
    auto const id = listener->connected_clients().at(0)->id();
    // Its pongs fill the socket's buffers and then wait in the bridge, until it has waited for too many.
    EXPECT_TRUE(larkspire::test::wait_until(
        [&] {
            for (int sent = 0; sent < 1000; ++sent) {
                if (!client->send_text(R"({"type":"ping"})"))
                    return true;
            }
            return false;
        },
        std::chrono::seconds(240)))
        << "the bridge never closed it";
    EXPECT_TRUE(
        eventually_logged(fmt::format("Localhost connection {} ended: the extension reads none of its answers", id)));
    EXPECT_TRUE(
        larkspire::test::wait_until([&] { return listener->connected_clients().empty(); }, std::chrono::seconds(10)));
}

} // namespace
} // namespace larkspire::native_messaging::test
