// A localhost bridge of the test's own on ten free consecutive ports, with a fresh log and listener, and the
// holding of ports that other programs would have taken.
#pragma once

#include <memory>
#include <random>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "browser/localhost_bridge.h"
#include "logs/throttle.h"
#include "native_messaging/ipc_fixture.h"
#include "support/bridge_client.h"

namespace larkspire::native_messaging::test {

// A listening socket on 127.0.0.1:port while it lives; invalid when the port was taken.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port)
    {
        m_descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(m_descriptor, 1) != 0) {
            ::close(m_descriptor);
            m_descriptor = -1;
        }
    }
    ~HeldPort()
    {
        if (m_descriptor >= 0)
            ::close(m_descriptor);
    }
    HeldPort(HeldPort const&) = delete;
    HeldPort& operator=(HeldPort const&) = delete;
    bool held() const { return m_descriptor >= 0; }

private:
    int m_descriptor = -1;
};

// Ten consecutive ports that were all free when it looked, held until released: parallel tests can't collide.
inline std::vector<std::unique_ptr<HeldPort>> hold_free_range(std::uint16_t& first)
{
    std::mt19937 random(std::random_device {}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        first = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(20000, 32000)(random));
        std::vector<std::unique_ptr<HeldPort>> held;
        for (std::uint16_t index = 0; index < bridge::port_count; ++index) {
            held.push_back(std::make_unique<HeldPort>(static_cast<std::uint16_t>(first + index)));
            if (!held.back()->held())
                break;
        }
        if (held.size() == bridge::port_count && held.back()->held())
            return held;
    }
    throw std::runtime_error("no free range of ten ports");
}

inline constexpr char test_extension[] = "abcdefghijklmnopabcdefghijklmnop";
inline std::string const allowed_origin = std::string("chrome-extension://") + test_extension;

class BridgeTest : public IpcTest {
protected:
    BridgeTest() { logs::reset_throttles_for_tests(); }

    bridge::BridgeConfig config()
    {
        bridge::BridgeConfig config;
        config.extension_id = test_extension;
        config.handshake_deadline = std::chrono::milliseconds(2000);
        return config;
    }
    // Starts on a free range, released just before.
    std::shared_ptr<bridge::LocalhostBridge> start(bridge::BridgeConfig config)
    {
        std::uint16_t first = 0;
        hold_free_range(first);
        config.first_port = first;
        return bridge::start_unshared(listener, std::move(config));
    }
    std::shared_ptr<bridge::LocalhostBridge> start() { return start(config()); }

    std::string key_text(bridge::LocalhostBridge const& bridge) const
    {
        return { reinterpret_cast<char const*>(bridge.key().data()), bridge.key().size() };
    }
    // A client that passed the authentication with `key` and read auth_ok.
    std::unique_ptr<larkspire::test::BridgeClient> authenticated(bridge::LocalhostBridge const& bridge)
    {
        auto client = std::make_unique<larkspire::test::BridgeClient>(bridge.port(), allowed_origin);
        client->answer_challenge(key_text(bridge));
        auto const ok = client->read();
        EXPECT_EQ(ok.kind, larkspire::test::BridgeClient::Frame::Kind::Text) << ok.text;
        return client;
    }

    std::shared_ptr<IpcListener> listener = std::make_shared<IpcListener>(ListenerKey {});
};

} // namespace larkspire::native_messaging::test
