// The real `larkspire` as a child process of a test: its own home and XDG folders, the test backend's developer
// configuration, and its log file read back line by line. Needs the display and Secret Service of the test
// session (scripts/with-test-session).
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

class AgentProcess {
public:
    static constexpr std::chrono::seconds default_wait { 30 };

    // `developer_config` is the test backend's (TestBackend::developer_config()); `environment` adds to or
    // overrides the agent's environment (nullopt removes a variable).
    explicit AgentProcess(
        std::filesystem::path developer_config, std::map<std::string, std::optional<std::string>> environment = {})
        : m_developer_config(std::move(developer_config))
        , m_environment(std::move(environment))
    {
    }
    AgentProcess(AgentProcess const&) = delete;
    AgentProcess& operator=(AgentProcess const&) = delete;
    ~AgentProcess() { (void)stop(); }

    // The executable to start; the build's agent unless set.
    void set_program(std::filesystem::path program) { m_program = std::move(program); }
    std::filesystem::path const& home() const { return m_home.path(); }
    std::filesystem::path data_folder() const { return m_home / "data" / "nl.larkspire.computerapp"; }
    std::filesystem::path log_file() const { return data_folder() / "logs.jsonl"; }
    std::string standard_error() const { return read_text_file(m_home / "stderr.txt"); }
    bool running() const { return m_process != nullptr; }

    void start(std::vector<std::string> arguments = {})
    {
        std::map<std::string, std::optional<std::string>> environment {
            { "HOME", m_home.path().string() },
            { "XDG_DATA_HOME", (m_home / "data").string() },
            { "XDG_CONFIG_HOME", (m_home / "config").string() },
            { std::string(developer_config_variable), m_developer_config.string() },
            { "LARKSPIRE_OWN_COPY_FOLDER", std::nullopt },
        };
        for (auto const& [name, value] : m_environment)
            environment[name] = value;
        std::vector<std::string> argv { m_program.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        m_process = std::make_unique<SpawnedProcess>(SpawnOptions {
            .program = m_program.string(),
            .argv = std::move(argv),
            .environment = std::move(environment),
            .standard_error = m_home / "stderr.txt",
        });
    }

    // Ends it as a session's end would (SIGTERM) and gives its exit code; nullopt when it was not running or did
    // not end within the wait (it is killed then).
    std::optional<int> stop(std::chrono::milliseconds wait = default_wait)
    {
        if (!m_process)
            return std::nullopt;
        m_process->send_signal(SIGTERM);
        auto const code = m_process->wait_for_exit(wait);
        m_process.reset();
        return code;
    }
    // Ends it at once (SIGKILL), as a crash would, without its exit work.
    void kill() { m_process.reset(); }
    std::optional<int> wait_for_exit(std::chrono::milliseconds wait = default_wait)
    {
        if (!m_process)
            return std::nullopt;
        auto const code = m_process->wait_for_exit(wait);
        if (code)
            m_process.reset();
        return code;
    }

    // The log's entries so far (lines that are not JSON objects with a message are skipped).
    std::vector<nlohmann::json> log_lines() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream file(log_file());
        for (std::string line; std::getline(file, line);) {
            auto entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("message") && entry["message"].is_string())
                lines.push_back(std::move(entry));
        }
        return lines;
    }
    bool logged(std::function<bool(std::string_view)> const& matches) const
    {
        for (auto const& line : log_lines()) {
            if (matches(line["message"].get_ref<std::string const&>()))
                return true;
        }
        return false;
    }
    bool logged(std::string_view message) const
    {
        return logged([&](std::string_view text) { return text == message; });
    }
    bool logged_starting_with(std::string_view prefix) const
    {
        return logged([&](std::string_view text) { return text.starts_with(prefix); });
    }
    bool wait_for_log(std::string_view message, std::chrono::milliseconds wait = default_wait) const
    {
        return wait_until([&] { return logged(message); }, wait);
    }
    bool wait_for_log_starting_with(std::string_view prefix, std::chrono::milliseconds wait = default_wait) const
    {
        return wait_until([&] { return logged_starting_with(prefix); }, wait);
    }
    // The log's messages and the standard error so far, for a failure's message.
    std::string log_text() const
    {
        std::string text;
        for (auto const& line : log_lines())
            text += line["message"].get<std::string>() + "\n";
        return text + "-- standard error:\n" + standard_error();
    }

private:
    std::filesystem::path m_developer_config;
    std::map<std::string, std::optional<std::string>> m_environment;
    std::filesystem::path m_program = LARKSPIRE_BINARY;
    TempFolder m_home;
    std::unique_ptr<SpawnedProcess> m_process;
};

} // namespace larkspire::test
