// The test's side of the running agent's test driver (src/app/test_driver.h): started with
// LARKSPIRE_TEST_DRIVER=<socket>, the agent runs the commands of the web pages as a page in the named window
// would (with that window's permissions) and the menu items as the tray would. One connection, one request at
// a time; it connects on first use, waiting for the agent to listen.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/result.h"
#include "support/spawned_process.h"

namespace larkspire::test {

class AgentDriver {
public:
    // `wait` bounds the wait for the agent to listen and each answer.
    explicit AgentDriver(std::filesystem::path socket, std::chrono::milliseconds wait = std::chrono::seconds(60))
        : m_socket(std::move(socket))
        , m_wait(wait)
    {
    }
    AgentDriver(AgentDriver const&) = delete;
    AgentDriver& operator=(AgentDriver const&) = delete;
    ~AgentDriver()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    // The command's reply; its rejection as the error, with the rejection's text as the whole message.
    Result<nlohmann::json> invoke(
        std::string_view window, std::string_view command, nlohmann::json arguments = nlohmann::json::object())
    {
        return call({ { "window", window }, { "command", command }, { "args", std::move(arguments) } });
    }
    // Runs the menu item's handler (log_out, say) on the agent's event loop and returns once it has run.
    Result<> menu(std::string_view item_id)
    {
        auto answer = call({ { "menu", item_id } });
        if (!answer)
            return std::unexpected(answer.error());
        return {};
    }

    // One raw line out, one line back, for tests of the driver itself.
    Result<std::string> exchange(std::string_view line)
    {
        constexpr auto action = "talk to the agent's test driver";
        if (m_fd < 0) {
            auto connected = connect();
            if (!connected)
                return std::unexpected(connected.error());
        }
        std::string out = std::string(line) + "\n";
        for (std::size_t sent = 0; sent < out.size();) {
            auto const count = ::send(m_fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (count < 0)
                return disconnect(errno_failure(action));
            sent += static_cast<std::size_t>(count);
        }
        auto const deadline = std::chrono::steady_clock::now() + m_wait;
        for (;;) {
            if (auto const end = m_input.find('\n'); end != std::string::npos) {
                std::string answer = m_input.substr(0, end);
                m_input.erase(0, end + 1);
                return answer;
            }
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return disconnect(failure(action, fmt::format("no answer within {} ms", m_wait.count())));
            pollfd ready { .fd = m_fd, .events = POLLIN, .revents = 0 };
            if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return disconnect(errno_failure(action));
            if (ready.revents == 0)
                continue;
            char buffer[4096];
            auto const count = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (count < 0)
                return disconnect(errno_failure(action));
            if (count == 0)
                return disconnect(failure(action, "the agent closed the connection"));
            m_input.append(buffer, static_cast<std::size_t>(count));
        }
    }

private:
    Result<nlohmann::json> call(nlohmann::json const& request)
    {
        auto line = exchange(request.dump());
        if (!line)
            return std::unexpected(line.error());
        auto answer = nlohmann::json::parse(*line, nullptr, false);
        if (answer.is_object() && answer.size() == 1 && answer.contains("ok"))
            return answer["ok"];
        if (answer.is_object() && answer.size() == 1 && answer.contains("error") && answer["error"].is_string())
            return std::unexpected(Error { answer["error"].get<std::string>() });
        return failure("read the test driver's answer", *line);
    }

    Result<> connect()
    {
        auto const action = fmt::format("connect to the agent's test driver at {}", m_socket.string());
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (m_socket.native().size() >= sizeof address.sun_path)
            return failure(action, "the path is too long");
        std::memcpy(address.sun_path, m_socket.c_str(), m_socket.native().size() + 1);
        int last_error = 0;
        // The agent listens only once its set-up has built the main window.
        bool const connected = wait_until(
            [&] {
                int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) {
                    last_error = errno;
                    return false;
                }
                if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) == 0) {
                    m_fd = fd;
                    return true;
                }
                last_error = errno;
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            },
            m_wait);
        if (!connected)
            return errno_failure(action, last_error);
        return {};
    }

    template <typename Failure> Failure disconnect(Failure failed)
    {
        ::close(m_fd);
        m_fd = -1;
        m_input.clear();
        return failed;
    }

    std::filesystem::path m_socket;
    std::chrono::milliseconds m_wait;
    int m_fd = -1;
    std::string m_input;
};

} // namespace larkspire::test
