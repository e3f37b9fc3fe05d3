// A child process for tests that run a real program: started with posix_spawn, an explicit argument vector (the
// program's own argv[0] included), a chosen environment and standard streams; killed and reaped when the test
// lets go of it.
#pragma once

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
    std::filesystem::path program;
    std::vector<std::string> argv; // argv[0] included
    // Changes to this process's environment: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> environment;
    std::filesystem::path standard_input = "/dev/null";
    std::filesystem::path standard_error = "/dev/null"; // Created or truncated.
    std::filesystem::path standard_output = {};         // Likewise; empty: this process's own.
};

class SpawnedProcess {
public:
    explicit SpawnedProcess(SpawnOptions const& options)
    {
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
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

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, options.standard_input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(
            &actions, 2, options.standard_error.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!options.standard_output.empty())
            posix_spawn_file_actions_addopen(
                &actions, 1, options.standard_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int const code = posix_spawn(&m_pid, options.program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (code != 0)
            throw std::system_error(code, std::generic_category(), "posix_spawn " + options.program.string());
    }
    SpawnedProcess(SpawnedProcess const&) = delete;
    SpawnedProcess& operator=(SpawnedProcess const&) = delete;
    ~SpawnedProcess()
    {
        if (!m_status) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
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

private:
    pid_t m_pid = 0;
    std::optional<int> m_status;
};

} // namespace larkspire::test
