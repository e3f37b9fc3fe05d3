// A tiny HTTP CONNECT proxy on 127.0.0.1 for tests: it checks the Basic login, tunnels to 127.0.0.1 at the
// requested port whatever the host, and records the request heads and accepted connections.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace larkspire::ws::test {

class ConnectProxy {
public:
    // `authorization`: the Proxy-Authorization value it accepts ("Basic …").
    explicit ConnectProxy(std::string authorization)
        : m_authorization(std::move(authorization))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_listener, 16) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the proxy can't listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }
    ~ConnectProxy()
    {
        m_thread.request_stop();
        m_thread.join();
        {
            std::lock_guard lock(m_mutex);
            for (auto& worker : m_workers)
                worker.request_stop();
        }
        m_workers.clear();
        ::close(m_listener);
    }
    ConnectProxy(ConnectProxy const&) = delete;
    ConnectProxy& operator=(ConnectProxy const&) = delete;

    int port() const { return m_port; }
    int accepted() const { return m_accepted; }
    std::vector<std::string> heads() const
    {
        std::lock_guard lock(m_mutex);
        return m_heads;
    }

private:
    static bool readable(int fd, int milliseconds)
    {
        pollfd entry { fd, POLLIN, 0 };
        return ::poll(&entry, 1, milliseconds) > 0;
    }

    static void send_all(int fd, std::string_view text)
    {
        while (!text.empty()) {
            ssize_t const sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            text.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            if (!readable(m_listener, 50))
                continue;
            int const client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            ++m_accepted;
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, client](std::stop_token stop) {
                handle(client, stop);
                ::close(client);
            });
        }
    }

    void handle(int client, std::stop_token stop)
    {
        std::string head;
        std::array<char, 4096> buffer {};
        while (head.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
            if (!readable(client, 50))
                continue;
            ssize_t const got = ::recv(client, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return;
            head.append(buffer.data(), static_cast<std::size_t>(got));
        }
        {
            std::lock_guard lock(m_mutex);
            m_heads.push_back(head);
        }
        if (head.find("\r\nProxy-Authorization: " + m_authorization + "\r\n") == std::string::npos) {
            send_all(client,
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"test\"\r\n"
                "Content-Length: 0\r\n\r\n");
            return;
        }
        // "CONNECT host:port HTTP/1.1"
        std::size_t const space = head.find(' ', 8);
        std::size_t const colon = head.rfind(':', space);
        int port = 0;
        std::from_chars(head.data() + colon + 1, head.data() + space, port);
        int const upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            ::close(upstream);
            return;
        }
        send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        std::array<pollfd, 2> entries { pollfd { client, POLLIN, 0 }, pollfd { upstream, POLLIN, 0 } };
        while (!stop.stop_requested()) {
            if (::poll(entries.data(), entries.size(), 50) <= 0)
                continue;
            bool ended = false;
            for (std::size_t i = 0; i < 2; ++i) {
                if (!(entries[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t const got = ::recv(entries[i].fd, buffer.data(), buffer.size(), 0);
                if (got <= 0) {
                    ended = true;
                    break;
                }
                send_all(entries[1 - i].fd, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            }
            if (ended)
                break;
        }
        ::close(upstream);
    }

    std::string m_authorization;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<int> m_accepted { 0 };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_heads;    // Guarded by m_mutex.
    std::vector<std::jthread> m_workers; // Guarded by m_mutex.
    std::jthread m_thread;               // Last: stops before the members it uses go.
};

} // namespace larkspire::ws::test
