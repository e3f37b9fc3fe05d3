#include "native_messaging/listener.h"

#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/random.h"
#include "native_messaging/ipc_fixture.h"

namespace larkspire::native_messaging {
namespace {

using namespace std::chrono_literals;
using platform::LoopbackConnection;

// A host as the agent sees it: connected through the real handshake, writing through its slot.
struct Host {
    ipc::ConnectionSlot slot;
    LoopbackConnection reading;

    void send(Json const& value)
    {
        std::lock_guard lock(slot.mutex);
        ASSERT_TRUE(ipc::write_frame(*slot.connection, value));
    }
    void send(Message const& message)
    {
        std::lock_guard lock(slot.mutex);
        ASSERT_TRUE(ipc::write_message_frame(*slot.connection, message));
    }
    // The next Message from the agent, or nullopt once the connection ended.
    std::optional<Message> next()
    {
        auto frame = ipc::read_frame(reading, ipc::message_frame_limit);
        if (!frame || !*frame)
            return std::nullopt;
        return *Message::read(std::move(**frame));
    }
};

Json identify_data(std::string_view name, std::optional<std::string> version = "1.0")
{
    Json data { { "browser", { { "name", name } } } };
    if (version)
        data["extensionVersion"] = *version;
    return data;
}

class Listener : public test::IpcTest {
protected:
    Listener()
    {
        random_bytes(key);
        listener = std::make_shared<IpcListener>(key);
    }
    // Starts the real accept loop (its thread stays blocked in accept after the test) with this thread starter.
    void start_accepting(StartThread start_thread = start_detached_thread, listener::AcceptLimits limits = {})
    {
        auto socket = platform::LoopbackListener::bind_ephemeral();
        ASSERT_TRUE(socket);
        port = *socket->port();
        ASSERT_TRUE(ipc::write_marker(folders, port, key));
        std::thread([socket = std::move(*socket), listener = listener, start_thread, limits]() mutable {
            listener::accept_loop(std::move(socket), listener, start_thread, limits);
        }).detach();
    }
    // A peer without the key that has read its challenge: the agent is in its handshake.
    LoopbackConnection challenged_peer()
    {
        auto peer = LoopbackConnection::connect(port);
        EXPECT_TRUE(peer);
        auto const challenge = ipc::read_frame(*peer, ipc::handshake_frame_limit);
        EXPECT_TRUE(challenge && *challenge);
        return std::move(*peer);
    }
    std::size_t lines_starting_with(std::string_view prefix) const
    {
        return std::ranges::count_if(logged(), [&](std::string const& line) { return line.starts_with(prefix); });
    }
    std::unique_ptr<Host> connect_host()
    {
        auto host = std::make_unique<Host>();
        auto reading = ipc::connect(host->slot, ipc::marker_path(folders));
        EXPECT_TRUE(reading) << reading.error().message;
        host->reading = std::move(*reading);
        return host;
    }
    bool clients_become(std::size_t count)
    {
        return larkspire::test::wait_until([&] { return listener->connected_clients().size() == count; }, 10s);
    }
    // A localhost client whose messages land in `sent` and that may answer at once.
    std::shared_ptr<IpcClient> localhost_client(std::function<void(Message const&)> on_send = {})
    {
        auto sent = std::make_shared<std::vector<Message>>();
        auto client = listener->add_localhost_client([sent, on_send](Message message) {
            if (on_send)
                on_send(message);
            sent->push_back(std::move(message));
            return true;
        });
        m_sent[client.get()] = sent;
        return client;
    }
    std::vector<Message>& sent_to(std::shared_ptr<IpcClient> const& client) { return *m_sent.at(client.get()); }

    ListenerKey key {};
    std::uint16_t port = 0;
    std::shared_ptr<IpcListener> listener;
    std::map<IpcClient const*, std::shared_ptr<std::vector<Message>>> m_sent;
};

TEST_F(Listener, ASecondHostOfTheSameBrowserReplacesTheFirst)
{
    start_accepting();
    auto first = connect_host();
    first->send(Message::create("identify", identify_data("Chrome")));
    ASSERT_TRUE(larkspire::test::wait_until(
        [&] {
            auto clients = listener->connected_clients();
            return clients.size() == 1 && clients[0]->browser_type() == BrowserType::Chrome;
        },
        10s));
    auto const first_id = listener->connected_clients()[0]->id();

    auto second = connect_host();
    ASSERT_TRUE(clients_become(2));
    auto const second_id = listener->connected_clients()[1]->id();
    second->send(Message::create("identify", identify_data("chrome")));

    EXPECT_EQ(first->next(), std::nullopt) << "the first host's connection ends";
    ASSERT_TRUE(clients_become(1));
    EXPECT_EQ(listener->connected_clients()[0]->id(), second_id);
    EXPECT_TRUE(
        eventually_logged(fmt::format("Removing old connection {} for CHROME, replaced by {}", first_id, second_id)));
    EXPECT_TRUE(eventually_logged(fmt::format("IPC client connection {} disconnected", first_id)));
}

TEST_F(Listener, AFrameThatIsNoMessageIsLoggedAndTheConnectionGoesOn)
{
    start_accepting();
    auto host = connect_host();
    ASSERT_TRUE(clients_become(1));
    auto const id = listener->connected_clients()[0]->id();
    host->send(Json::array({ 1, 2 }));
    host->send(Message::create("extension_ping", Json { { "text", "hi" } }));
    auto const pong = host->next();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->data["text"], "Response from main app. Received: hi");
    EXPECT_TRUE(
        was_logged(fmt::format("Invalid IPC message from {}: invalid type: integer `1`, expected a string", id)));
}

TEST_F(Listener, AConnectionWhoseThreadCannotStartIsClosedAndAcceptingGoesOn)
{
    auto failures = std::make_shared<std::atomic<int>>(1);
    start_accepting([failures](std::function<void()> body) -> Result<> {
        if (failures->fetch_sub(1) > 0)
            return error_text("no resources");
        return start_detached_thread(std::move(body));
    });
    ipc::ConnectionSlot slot;
    auto const refused = ipc::connect(slot, ipc::marker_path(folders));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "closed during the handshake");
    EXPECT_TRUE(was_logged("Error accepting an IPC connection: failed to spawn thread: no resources"));
    auto host = connect_host();
    EXPECT_TRUE(clients_become(1));
}

TEST_F(Listener, ConnectionsPastTheBoundOfHandshakesAreClosedAtTheAccept)
{
    start_accepting(start_detached_thread, { .handshakes = 2, .handshake_deadline = 60s });
    auto first = challenged_peer();
    auto second = challenged_peer();
    auto third = LoopbackConnection::connect(port);
    ASSERT_TRUE(third);
    auto const refused = ipc::read_frame(*third, ipc::handshake_frame_limit);
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, std::nullopt) << "closed without a challenge";
    EXPECT_TRUE(was_logged("IPC connection rejected: 2 connections are in their handshake already"));

    // A handshake that ends gives its place to the next connection.
    first.close();
    ASSERT_TRUE(eventually_logged("IPC connection rejected: closed during the handshake"));
    auto host = connect_host();
    EXPECT_TRUE(clients_become(1));
}

TEST_F(Listener, RefusedHandshakesAreHeldToAFewLinesWhateverTheirReason)
{
    start_accepting();
    for (std::uint32_t index = 0; index < 30; ++index) {
        auto peer = challenged_peer();
        // Each reason its own text: one byte more every time.
        std::uint32_t const length = 4097 + index;
        std::string const prefix { char(length & 0xff), char((length >> 8) & 0xff), '\0', '\0' };
        ASSERT_TRUE(peer.write_all(std::as_bytes(std::span(prefix))));
        std::byte byte;
        EXPECT_EQ(peer.read_some(std::span(&byte, 1)).value_or(0), 0u) << "rejected";
    }
    ASSERT_TRUE(eventually_logged("IPC connection rejected: message of 4099 bytes is too large - these messages are "
                                  "hidden for the next 3600 seconds"));
    EXPECT_EQ(lines_starting_with("IPC connection rejected: "), 3u);
}

TEST_F(Listener, AFailedAcceptIsTriedAgainAfterAPauseAndLoggedAFewTimesOnly)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks memory through a pipe of its own: without descriptors it reports false faults.
    GTEST_SKIP() << "no descriptors are left for the sanitizer runtime";
#endif
    start_accepting();
    auto host = connect_host(); // The log file is open from here on.
    ASSERT_TRUE(clients_become(1));
    std::ifstream log(data_folder() / "logs.jsonl");
    int const waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    // Every descriptor number below the limit is taken: the agent's accept fails for want of one.
    rlimit const before = [] {
        rlimit limits {};
        ::getrlimit(RLIMIT_NOFILE, &limits);
        return limits;
    }();
    int lowest_free = 0;
    while (::fcntl(lowest_free, F_GETFD) != -1)
        ++lowest_free;
    rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int const connected = ::connect(waiting, reinterpret_cast<sockaddr const*>(&address), sizeof address);
    // Read through the descriptor opened before: no new one is to be had.
    std::string const notice = "Error accepting an IPC connection: Too many open files (os error 24) - these messages "
                               "are hidden for the next 3600 seconds";
    bool const noticed = larkspire::test::wait_until(
        [&] {
            log.clear();
            log.seekg(0);
            for (std::string line; std::getline(log, line);) {
                if (line.find(notice) != std::string::npos)
                    return true;
            }
            return false;
        },
        20s);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_TRUE(noticed);
    // The connection that waited is served once descriptors are there again.
    auto peer = LoopbackConnection::connect(port);
    ASSERT_TRUE(peer);
    EXPECT_TRUE(ipc::read_frame(*peer, ipc::handshake_frame_limit).value_or(std::nullopt).has_value());
    ::close(waiting);
    EXPECT_EQ(lines_starting_with("Error accepting an IPC connection: "), 3u);
}

TEST_F(Listener, WithoutItsThreadTheListenerWritesNoMarker)
{
    listener::start(folders, [](std::function<void()>) -> Result<> { return error_text("no resources"); });
    EXPECT_TRUE(was_logged("The IPC listener thread could not start: no resources"));
    EXPECT_FALSE(std::ranges::any_of(
        logged(), [](std::string const& message) { return message.starts_with("IPC listener started on port"); }));
    EXPECT_FALSE(std::filesystem::exists(ipc::marker_path(folders)));
    EXPECT_EQ(listener::running(), nullptr);
}

TEST_F(Listener, IdentifySetsTheTypeAndVersionOrLeavesAnUnknownBrowserUnidentified)
{
    struct Case {
        Json data;
        std::optional<BrowserType> type;
        std::optional<std::string> version;
    };
    Case const cases[] = {
        { identify_data("Edge"), BrowserType::Edge, "1.0" },
        { identify_data("eDGe", std::nullopt), BrowserType::Edge, std::nullopt },
        { identify_data(" edge"), std::nullopt, std::nullopt },
        { identify_data("safari"), std::nullopt, std::nullopt },
        { Json { { "browser", 5 } }, std::nullopt, std::nullopt },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.data.dump());
        auto const client = localhost_client();
        if (test_case.type)
            client->set_identity(BrowserType::Firefox, "0.9");
        listener->handle_message(client, Message::create("identify", test_case.data));
        EXPECT_EQ(client->browser_type(), test_case.type);
        EXPECT_EQ(client->extension_version(), test_case.version);
        listener->remove_client(client);
    }
    EXPECT_TRUE(was_logged("Unknown browser name: safari"));
}

TEST_F(Listener, PingsAreAnsweredAndABridgeThatStopsIsRemovedAtOnce)
{
    auto const client = localhost_client();
    auto ping = Message::create("extension_ping", nullptr);
    ping.timestamp = 12.5;
    listener->handle_message(client, ping);
    ASSERT_EQ(sent_to(client).size(), 1u);
    auto const& pong = sent_to(client)[0];
    EXPECT_EQ(pong.type, "extension_ping_response");
    EXPECT_EQ(pong.response_to, ping.id);
    EXPECT_EQ(pong.data,
        (Json { { "main_app_status", "running" }, { "text", "Response from main app. Received: ping" },
            { "timestamp", 12.5 } }));

    // A localhost client never gets the hosts' log start.
    listener->set_execution_id("e1");
    listener->handle_message(client, Message::create("bridge_status", Json { { "status", "started" } }));
    EXPECT_EQ(sent_to(client).size(), 1u);
    listener->handle_message(client, Message::create("bridge_status", Json { { "status", "stopping" } }));
    EXPECT_FALSE(client->connected());
    EXPECT_TRUE(listener->connected_clients().empty());
}

TEST_F(Listener, RequestsTakeTheReplysErrorMemberAsTheExtensionsFailure)
{
    struct Case {
        Json error;
        std::optional<std::string> failure;
    };
    Case const cases[] = {
        { "", {} },
        { nullptr, {} },
        { false, {} },
        { "boom", "boom" },
        { Json { { "code", 1 } }, R"({"code":1})" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.error.dump());
        std::shared_ptr<IpcClient> client;
        client = localhost_client([&](Message const& request) {
            auto reply = Message::create("query_tabs_response", Json { { "error", test_case.error } });
            reply.response_to = request.id;
            listener->handle_message(client, reply);
        });
        client->set_identity(BrowserType::Chrome, std::nullopt);
        auto const reply = listener->request(BrowserType::Chrome, "query_tabs", {}, 5s);
        if (test_case.failure) {
            ASSERT_FALSE(reply);
            EXPECT_EQ(
                reply.error(), (BrowserClientError { BrowserClientError::Kind::ExtensionError, *test_case.failure }));
        } else {
            EXPECT_TRUE(reply);
        }
        EXPECT_EQ(listener->pending_count(), 0u);
        listener->remove_client(client);
    }
}

TEST_F(Listener, RequestsFindExactlyOneIdentifiedClient)
{
    auto const none = listener->request(BrowserType::Chrome, "query_tabs", {}, 1s);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text, "No client found for browser type CHROME");

    auto const first = localhost_client();
    auto const second = localhost_client();
    auto const unidentified = localhost_client();
    first->set_identity(BrowserType::Chrome, std::nullopt);
    second->set_identity(BrowserType::Chrome, "2");
    auto const many = listener->request(BrowserType::Chrome, "query_tabs", {}, 1s);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().text,
        fmt::format(R"(Multiple clients found for browser type CHROME: ["{}", "{}"])", first->id(), second->id()));
    EXPECT_TRUE(sent_to(first).empty());
    // The first connected client's version counts, also when it has none.
    EXPECT_EQ(listener->extension_version(BrowserType::Chrome), std::nullopt);
    EXPECT_EQ(listener->extension_version(BrowserType::Edge), std::nullopt);
}

TEST_F(Listener, OnlyTheClientAskedMayAnswerAndALateReplyHasNoHandler)
{
    auto const asked = localhost_client();
    auto const other = localhost_client();
    asked->set_identity(BrowserType::Chrome, std::nullopt);
    std::jthread impostor([&] {
        ASSERT_TRUE(larkspire::test::wait_until([&] { return listener->pending_count() == 1; }, 5s));
        auto reply = Message::create("query_tabs_response", Json::array());
        reply.response_to = sent_to(asked).at(0).id;
        listener->handle_message(other, reply);
    });
    auto const reply = listener->request(BrowserType::Chrome, "query_tabs", {}, 300ms);
    impostor.join();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, BrowserClientError::Kind::NoResponse);
    auto const id = sent_to(asked).at(0).id;
    EXPECT_TRUE(was_logged(fmt::format("Timeout after 0.3 seconds waiting for response to query_tabs {}", id)));
    EXPECT_TRUE(
        was_logged(fmt::format("No handler for message type: query_tabs_response and response_to: Some(\"{}\")", id)));
    EXPECT_EQ(listener->pending_count(), 0u);
}

TEST_F(Listener, SendToAllWaitsForAllAtOnceAndKeepsTheClientsOrder)
{
    std::vector<std::shared_ptr<IpcClient>> clients;
    clients.reserve(3);
    for (int index = 0; index < 3; ++index) {
        std::shared_ptr<IpcClient>* self = &clients.emplace_back();
        *self = localhost_client([this, index, self](Message const& request) {
            if (index == 1)
                return; // silent
            auto reply = Message::create("memory_logs_end_response", Json { { "n", index } });
            reply.response_to = request.id;
            listener->handle_message(*self, reply);
        });
    }
    auto const started = std::chrono::steady_clock::now();
    auto const results = listener->send_to_all_and_wait(clients, "memory_logs_end", Json::object(), 500ms);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, clients[0]);
    EXPECT_EQ(results[0].second->data["n"], 0);
    EXPECT_EQ(results[1].second.error().kind, BrowserClientError::Kind::NoResponse);
    EXPECT_EQ(results[2].second->data["n"], 2);
    EXPECT_NE(sent_to(clients[0])[0].id, sent_to(clients[2])[0].id);
    EXPECT_LT(took, 1500ms) << "the requests run at the same time";
}

TEST_F(Listener, ATooLargeRequestFailsAndAGoneHostGivesNoResponseAtOnce)
{
    start_accepting();
    auto host = connect_host();
    ASSERT_TRUE(clients_become(1));
    auto const client = listener->connected_clients()[0];
    client->set_identity(BrowserType::Chrome, std::nullopt);
    auto const large
        = listener->request(BrowserType::Chrome, "browser_code", std::string(ipc::message_frame_limit, 'x'), 5s);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().text,
        "Can't send browser_code to the browser: the message of 200 MB is larger than the limit of 200 MB. Base64 "
        "makes a file a third larger, so an upload can be about 150 MB.");
    EXPECT_TRUE(client->connected());

    host.reset();
    ASSERT_TRUE(clients_become(0));
    auto const started = std::chrono::steady_clock::now();
    auto const gone = listener->send_and_wait(client, Message::create("query_tabs", {}), 30s);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, BrowserClientError::Kind::NoResponse);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(listener->pending_count(), 0u);
}

} // namespace
} // namespace larkspire::native_messaging
