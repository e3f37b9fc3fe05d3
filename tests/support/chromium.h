// Debian's Chromium, headless or in a window, with our test extension loaded and a profile of its own; stopped with its
// whole process group. And a page server on 127.0.0.1 for the pages it opens.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/loopback.h"
#include "support/spawned_process.h"

extern char** environ;

namespace larkspire::test {

inline std::filesystem::path const chromium_binary = "/usr/lib/chromium/chromium";
// The id that tests/extension's key gives it.
inline std::string const test_extension_id = "bfcoaboeghhkidalaehkpkioiabmaahc";

struct ChromiumOptions {
    // Without a window; a windowed browser needs the display and a window manager of the test.
    bool headless = true;
    std::vector<std::string> arguments; // Further switches.
};

class Chromium {
public:
    // `profile` is the user-data folder, whose NativeMessagingHosts the browser reads; `environment` adds to this
    // process's.
    Chromium(std::filesystem::path const& extension, std::filesystem::path const& profile,
        std::vector<std::string> const& urls, std::map<std::string, std::string> const& environment,
        std::filesystem::path const& log, ChromiumOptions const& options = {})
    {
        std::vector<std::string> arguments { chromium_binary.string(), "--no-sandbox", "--disable-gpu",
            "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--password-store=basic",
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1 , EXCLUDE localhost",
            "--user-data-dir=" + profile.string(), "--load-extension=" + extension.string(),
            "--disable-extensions-except=" + extension.string() };
        if (options.headless)
            arguments.insert(arguments.begin() + 1, "--headless=new");
        arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
        arguments.insert(arguments.end(), urls.begin(), urls.end());
        std::map<std::string, std::string> variables;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string_view text(*entry);
            if (auto equals = text.find('='); equals != std::string_view::npos)
                variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
        for (auto const& [name, value] : environment)
            variables[name] = value;
        std::vector<std::string> texts;
        for (auto const& [name, value] : variables)
            texts.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& text : texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);

        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        int const code = posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (code != 0)
            throw std::system_error(code, std::generic_category(), "posix_spawn chromium");
    }
    Chromium(Chromium const&) = delete;
    Chromium& operator=(Chromium const&) = delete;
    ~Chromium()
    {
        ::kill(-m_pid, SIGTERM);
        bool const ended = wait_until(
            [&] {
                int status = 0;
                return ::waitpid(m_pid, &status, WNOHANG) == m_pid;
            },
            std::chrono::seconds(5));
        ::kill(-m_pid, SIGKILL);
        if (!ended) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = 0;
};

// Serves one page, the same for every request, on 127.0.0.1 until it goes.
class PageServer {
public:
    explicit PageServer(std::string page)
        : m_page(std::make_shared<std::string>(std::move(page)))
        , m_listener(*platform::LoopbackListener::bind_ephemeral())
        , m_port(*m_listener.port())
    {
        m_thread = std::thread([this] {
            while (!m_stopping) {
                auto connection = m_listener.accept();
                if (!connection || m_stopping)
                    continue;
                std::string request;
                std::byte buffer[4096];
                while (request.find("\r\n\r\n") == std::string::npos) {
                    auto count = connection->read_some(buffer);
                    if (!count || *count == 0)
                        break;
                    request.append(reinterpret_cast<char const*>(buffer), *count);
                }
                auto const response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                    + std::to_string(m_page->size()) + "\r\nConnection: close\r\n\r\n" + *m_page;
                (void)connection->write_all(std::as_bytes(std::span(response)));
                connection->shutdown();
            }
        });
    }
    ~PageServer()
    {
        m_stopping = true;
        (void)platform::LoopbackConnection::connect(m_port);
        m_thread.join();
    }
    std::uint16_t port() const { return m_port; }

private:
    std::shared_ptr<std::string> m_page;
    platform::LoopbackListener m_listener;
    std::uint16_t m_port;
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

} // namespace larkspire::test
