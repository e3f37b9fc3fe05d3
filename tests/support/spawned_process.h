// A child process for tests that run a real program: started with posix_spawn, an explicit argument vector (the
// program's own argv[0] included), a chosen environment and standard streams (files, or a text on its standard
// input and its standard output read line by line); stopped and reaped when the test lets go of it.
#pragma once

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace larkspire::test {

// Polls `condition` until it holds or `timeout` has passed; gives whether it held.
inline bool wait_until(std::function<bool()> const& condition, std::chrono::milliseconds timeout)
{
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The whole file, or an empty text when it can't be read.
inline std::string read_text_file(std::filesystem::path const& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The file's lines that end in a line break: read while a line is written, a file can end in its first part.
inline std::vector<std::string> read_whole_lines(std::filesystem::path const& path)
{
    std::string const text = read_text_file(path);
    std::vector<std::string> lines;
    for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

struct SpawnOptions {
    std::filesystem::path program = {}; // Without a slash: looked up in PATH.
    std::vector<std::string> argv = {}; // argv[0] included
    // Changes to this process's environment (to an empty one without `inherit_environment`): a value sets the
    // variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment = {};
    std::filesystem::path standard_input = "/dev/null";
    std::filesystem::path standard_error = "/dev/null"; // Created or truncated; empty: this process's own.
    std::filesystem::path standard_output = {};         // Likewise.
    bool inherit_environment = true;
    // Written to its standard input through a pipe (in place of `standard_input`), which then closes.
    std::optional<std::string> input = std::nullopt;
    // Its standard output to a pipe that read_line reads (in place of `standard_output`).
    bool read_output = false;
    // How long it gets to end on SIGTERM when let go of before SIGKILL ends it; none: SIGKILL at once.
    std::optional<std::chrono::milliseconds> stop_grace = std::nullopt;
};

class SpawnedProcess {
public:
    explicit SpawnedProcess(SpawnOptions const& options)
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; options.inherit_environment && *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            auto const equals = text.find('=');
            if (equals != std::string_view::npos)
                variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
        for (auto const& [name, value] : options.environment) {
            if (value)
                variables[name] = *value;
            else
                variables.erase(name);
        }
        std::vector<std::string> environment_texts;
        for (auto const& [name, value] : variables)
            environment_texts.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& text : environment_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);

        std::vector<std::string> argument_texts = options.argv;
        std::vector<char*> argv;
        for (auto& text : argument_texts)
            argv.push_back(text.data());
        argv.push_back(nullptr);

        int input[2] = { -1, -1 };
        int output[2] = { -1, -1 };
        if ((options.input && ::pipe2(input, O_CLOEXEC) != 0)
            || (options.read_output && ::pipe2(output, O_CLOEXEC) != 0))
            throw std::system_error(errno, std::generic_category(), "pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (options.input)
            posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, options.standard_input.c_str(), O_RDONLY, 0);
        if (!options.standard_error.empty())
            posix_spawn_file_actions_addopen(
                &actions, 2, options.standard_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (options.read_output)
            posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        else if (!options.standard_output.empty())
            posix_spawn_file_actions_addopen(
                &actions, 1, options.standard_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const code = posix_spawnp(&m_pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        for (int const end : { input[0], output[1] }) {
            if (end >= 0)
                ::close(end);
        }
        m_output = output[0];
        m_stop_grace = options.stop_grace;
        if (code != 0) {
            if (input[1] >= 0)
                ::close(input[1]);
            if (m_output >= 0)
                ::close(m_output);
            throw std::system_error(code, std::generic_category(), "posix_spawn " + options.program.string());
        }
        if (options.input) {
            // Small inputs fit the pipe's buffer, so this can't wait for the child.
            auto const& text = *options.input;
            for (std::size_t done = 0; done < text.size();) {
                auto const written = ::write(input[1], text.data() + done, text.size() - done);
                if (written <= 0)
                    break;
                done += static_cast<std::size_t>(written);
            }
            ::close(input[1]);
        }
    }
    SpawnedProcess(SpawnedProcess const&) = delete;
    SpawnedProcess& operator=(SpawnedProcess const&) = delete;
    ~SpawnedProcess()
    {
        if (!m_status && m_stop_grace) {
            ::kill(m_pid, SIGTERM);
            wait_for_exit(*m_stop_grace);
        }
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_output >= 0)
            ::close(m_output);
    }

    void send_signal(int number) const { ::kill(m_pid, number); }
    pid_t pid() const { return m_pid; }

    // The exit code (128 + the signal's number when a signal ended it), or nullopt while it runs past `timeout`.
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout)
    {
        wait_until(
            [this] {
                int status = 0;
                if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
                    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status.has_value();
            },
            timeout);
        return m_status;
    }

    // With `read_output`: the next line of its standard output without the line break; none at its end or after
    // `timeout`.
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
            if (m_output < 0 || left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char chunk[512];
            auto const got = ::read(m_output, chunk, sizeof chunk);
            if (got <= 0)
                return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t m_pid = 0;
    std::optional<int> m_status;
    int m_output = -1;
    std::string m_buffer;
    std::optional<std::chrono::milliseconds> m_stop_grace;
};

} // namespace larkspire::test
