// A display that says it is XWayland: a server of its own number that passes every request and reply between
// its clients and a real local X server (an Xvfb), but turns the clients' query of the XWAYLAND extension into
// one of XTEST, whose name is as long once padded, so that they are told the extension is there. The real
// server must accept clients without authorisation (Xvfb as the tests start it).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/result.h"

namespace larkspire::test {

class XWaylandStandIn {
public:
    // `display`: ":N" of the real server.
    static Result<std::unique_ptr<XWaylandStandIn>> start(std::string const& display)
    {
        std::unique_ptr<XWaylandStandIn> stand_in(new XWaylandStandIn());
        stand_in->m_real_socket = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
        // A number no X server has taken: its lock file is ours, as servers take theirs.
        for (int number = 300; number < 400 && stand_in->m_name.empty(); ++number) {
            auto const lock = fmt::format("/tmp/.X{}-lock", number);
            int const fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
            if (fd < 0)
                continue;
            auto const pid = fmt::format("{:>10}\n", ::getpid());
            [[maybe_unused]] auto const written = ::write(fd, pid.data(), pid.size());
            ::close(fd);
            stand_in->m_lock = lock;
            stand_in->m_socket = fmt::format("/tmp/.X11-unix/X{}", number);
            std::filesystem::remove(stand_in->m_socket);
            stand_in->m_listener = listen_at(stand_in->m_socket);
            if (stand_in->m_listener < 0)
                return failure("start the XWayland stand-in", "it can't listen on " + stand_in->m_socket);
            stand_in->m_name = fmt::format(":{}", number);
        }
        if (stand_in->m_name.empty())
            return failure("start the XWayland stand-in", "every display number from 300 to 399 is taken");
        auto* raw = stand_in.get();
        stand_in->m_accepting = std::jthread([raw] { raw->accept_clients(); });
        return stand_in;
    }

    ~XWaylandStandIn()
    {
        if (m_listener >= 0)
            ::shutdown(m_listener, SHUT_RDWR); // Ends the accept.
        if (m_accepting.joinable())
            m_accepting.join();
        {
            std::lock_guard lock(m_mutex);
            for (auto& connection : m_connections)
                connection->close_both();
        }
        m_connections.clear();
        if (m_listener >= 0)
            ::close(m_listener);
        std::error_code ignored;
        if (!m_socket.empty())
            std::filesystem::remove(m_socket, ignored);
        if (!m_lock.empty())
            std::filesystem::remove(m_lock, ignored);
    }
    XWaylandStandIn(XWaylandStandIn const&) = delete;
    XWaylandStandIn& operator=(XWaylandStandIn const&) = delete;

    std::string const& name() const { return m_name; } // ":N" for DISPLAY

private:
    XWaylandStandIn() = default;

    static int listen_at(std::string const& path)
    {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0) {
            if (fd >= 0)
                ::close(fd);
            return -1;
        }
        return fd;
    }

    static int connect_to(std::string const& path)
    {
        int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool write_all(int fd, char const* data, std::size_t size)
    {
        while (size > 0) {
            auto const written = ::write(fd, data, size);
            if (written <= 0)
                return false;
            data += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    // One client's connection: its requests go up rewritten, the server's answers come down as they are.
    struct Connection {
        int client = -1;
        int server = -1;
        std::jthread up;
        std::jthread down;

        void close_both() const
        {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
        }
        ~Connection()
        {
            close_both();
            if (up.joinable())
                up.join();
            if (down.joinable())
                down.join();
            ::close(client);
            ::close(server);
        }

        void copy_down() const
        {
            std::array<char, 65536> chunk {};
            for (;;) {
                auto const got = ::read(server, chunk.data(), chunk.size());
                if (got <= 0 || !write_all(client, chunk.data(), static_cast<std::size_t>(got)))
                    break;
            }
            close_both();
        }

        void copy_up() const
        {
            std::string pending;
            bool set_up = false;
            bool big_endian = false;
            auto const card16 = [&](std::size_t at) {
                auto const* bytes = reinterpret_cast<unsigned char const*>(pending.data() + at);
                return big_endian ? std::uint32_t(bytes[0] << 8 | bytes[1]) : std::uint32_t(bytes[1] << 8 | bytes[0]);
            };
            auto const card32 = [&](std::size_t at) {
                return big_endian ? card16(at) << 16 | card16(at + 2) : card16(at + 2) << 16 | card16(at);
            };
            auto const padded = [](std::size_t length) { return (length + 3) & ~std::size_t(3); };
            std::array<char, 65536> chunk {};
            for (;;) {
                auto const got = ::read(client, chunk.data(), chunk.size());
                if (got <= 0)
                    break;
                pending.append(chunk.data(), static_cast<std::size_t>(got));
                std::size_t whole = 0; // The complete requests at the front of `pending`.
                for (;;) {
                    std::size_t const left = pending.size() - whole;
                    if (!set_up) {
                        if (left < 12)
                            break;
                        big_endian = pending[whole] == 'B';
                        std::size_t const size = 12 + padded(card16(whole + 6)) + padded(card16(whole + 8));
                        if (left < size)
                            break;
                        whole += size;
                        set_up = true;
                        continue;
                    }
                    if (left < 4)
                        break;
                    std::size_t units = card16(whole + 2);
                    if (units == 0) { // BIG-REQUESTS: the length follows.
                        if (left < 8)
                            break;
                        units = card32(whole + 4);
                    }
                    std::size_t const size = std::max<std::size_t>(units * 4, 4);
                    if (left < size)
                        break;
                    constexpr unsigned char query_extension = 98;
                    if (static_cast<unsigned char>(pending[whole]) == query_extension && size == 16
                        && card16(whole + 4) == 8 && pending.compare(whole + 8, 8, "XWAYLAND") == 0) {
                        pending[whole + 4 + (big_endian ? 1 : 0)] = 5;
                        pending.replace(whole + 8, 8, std::string("XTEST\0\0\0", 8));
                    }
                    whole += size;
                }
                if (!write_all(server, pending.data(), whole))
                    break;
                pending.erase(0, whole);
            }
            close_both();
        }
    };

    void accept_clients()
    {
        for (;;) {
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            int const server = connect_to(m_real_socket);
            if (server < 0) {
                ::close(client);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->client = client;
            connection->server = server;
            auto* raw = connection.get();
            connection->up = std::jthread([raw] { raw->copy_up(); });
            connection->down = std::jthread([raw] { raw->copy_down(); });
            std::lock_guard lock(m_mutex);
            m_connections.push_back(std::move(connection));
        }
    }

    std::string m_name;
    std::string m_real_socket;
    std::string m_socket;
    std::string m_lock;
    int m_listener = -1;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_connections;
    std::jthread m_accepting; // Last: it ends before the members it uses go.
};

} // namespace larkspire::test
