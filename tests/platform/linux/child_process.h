// A program that a test starts with an environment of its choosing: it gets `input` on its standard input
// and its standard output is read line by line. Stopped (TERM, then KILL after 5 s) and reaped when it goes
// out of scope, unless the test waited for its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace larkspire::test {

class ChildProcess {
public:
    // An empty environment means this process's own.
    ChildProcess(std::vector<std::string> arguments, std::vector<std::string> environment = {}, std::string input = {})
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        auto argv = pointers(arguments);
        auto envp = pointers(environment);
        int const spawned = ::posix_spawnp(
            &m_pid, argv[0], &actions, nullptr, argv.data(), environment.empty() ? environ : envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_output = out[0];
        if (spawned != 0) {
            ::close(in[1]);
            ::close(m_output);
            throw std::system_error(spawned, std::generic_category(), "posix_spawnp " + arguments[0]);
        }
        // Small inputs fit the pipe's buffer, so this can't wait for the child.
        for (std::size_t done = 0; done < input.size();) {
            auto const written = ::write(in[1], input.data() + done, input.size() - done);
            if (written <= 0)
                break;
            done += static_cast<std::size_t>(written);
        }
        ::close(in[1]);
    }
    ChildProcess(ChildProcess const&) = delete;
    ChildProcess& operator=(ChildProcess const&) = delete;

    ~ChildProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGTERM);
            if (!wait_for_exit(std::chrono::seconds(5))) {
                ::kill(m_pid, SIGKILL);
                wait_for_exit(std::chrono::seconds(5));
            }
        }
        ::close(m_output);
    }

    // The next line of its standard output without the line break; none at its end or after the time-out.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout)
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            if (auto const end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto const left
                = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd readable { .fd = m_output, .events = POLLIN, .revents = 0 };
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            auto const got = ::read(m_output, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // The wait status once it has ended, none when the time-out passes first.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout)
    {
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        while (!m_status) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                m_status = status;
            else if (std::chrono::steady_clock::now() >= deadline)
                break;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_status;
    }

private:
    static std::vector<char*> pointers(std::vector<std::string>& texts)
    {
        std::vector<char*> result;
        for (auto& text : texts)
            result.push_back(text.data());
        result.push_back(nullptr);
        return result;
    }

    pid_t m_pid = 0;
    int m_output = -1;
    std::string m_buffer;
    std::optional<int> m_status;
};

} // namespace larkspire::test
