// The real `larkspire` as a child process of a test: its own home and XDG folders, the test backend's developer
// configuration, and its log read back line by line: what it uploaded to the test backend, then what is still in
// logs.uploading.jsonl and logs.jsonl. Needs the display and Secret Service of the test session
// (scripts/with-test-session).
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

namespace larkspire::test {

class AgentProcess {
public:
    static constexpr std::chrono::seconds default_wait { 30 };

    // `developer_config` is the test backend's (TestBackend::developer_config()); `environment` adds to or
    // overrides the agent's environment (nullopt removes a variable).
    // `uploads_from`, when given, is the backend whose received log batches belong to the log.
    explicit AgentProcess(std::filesystem::path developer_config,
        std::map<std::string, std::optional<std::string>> environment = {}, TestBackend const* uploads_from = nullptr)
        : m_developer_config(std::move(developer_config))
        , m_environment(std::move(environment))
        , m_backend(uploads_from)
    {
    }
    // With the backend's developer configuration and its received log batches.
    explicit AgentProcess(
        TestBackend const& backend, std::map<std::string, std::optional<std::string>> environment = {})
        : AgentProcess(backend.developer_config(), std::move(environment), &backend)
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
    std::filesystem::path uploading_file() const { return data_folder() / "logs.uploading.jsonl"; }
    std::string standard_error() const { return read_text_file(m_home / "stderr.txt"); }
    bool running() const { return m_process != nullptr; }
    // Of the running start; -1 when none runs.
    int pid() const { return m_process ? static_cast<int>(m_process->pid()) : -1; }

    void start(std::vector<std::string> arguments = {})
    {
        m_process = spawn(std::move(arguments), m_home / "stderr.txt");
        m_pids.insert(m_process->pid());
    }
    // Another start of the same agent (same home, folders and environment), as the user's second start; its
    // standard error goes to `standard_error`.
    std::unique_ptr<SpawnedProcess> start_again(
        std::vector<std::string> arguments, std::filesystem::path const& standard_error) const
    {
        return spawn(std::move(arguments), standard_error);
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

    // The log's entries so far, each once (lines that are not JSON objects with a message are skipped): the
    // uploaded ones in the order of their batches, then the files'.
    std::vector<nlohmann::json> log_lines() const
    {
        std::vector<nlohmann::json> lines;
        std::set<std::string> seen;
        auto const add = [&](nlohmann::json entry) {
            if (!entry.is_object() || !entry.contains("message") || !entry["message"].is_string())
                return;
            if (entry.contains("id") && entry["id"].is_string() && !seen.insert(entry["id"].get<std::string>()).second)
                return;
            lines.push_back(std::move(entry));
        };
        if (m_backend != nullptr && m_backend->running()) {
            // The backend may serve other agents too: theirs are told apart by their process ids. The hosts'
            // entries reach this agent's file only.
            if (auto const uploaded = m_backend->uploaded_log_entries()) {
                for (auto const& entry : *uploaded) {
                    bool const ours = entry["processId"].is_number() && m_pids.contains(entry["processId"].get<int>());
                    if (ours || entry["loggerName"].get<std::string>().starts_with("nativeMessaging"))
                        add(entry);
                }
            }
        }
        for (auto const& path : { uploading_file(), log_file() }) {
            std::ifstream file(path);
            for (std::string line; std::getline(file, line);)
                add(nlohmann::json::parse(line, nullptr, false));
        }
        return lines;
    }
    // The entries written to the files only, without those already uploaded.
    std::vector<nlohmann::json> file_lines() const
    {
        std::vector<nlohmann::json> lines;
        for (auto const& path : { uploading_file(), log_file() }) {
            std::ifstream file(path);
            for (std::string line; std::getline(file, line);) {
                auto entry = nlohmann::json::parse(line, nullptr, false);
                if (entry.is_object())
                    lines.push_back(std::move(entry));
            }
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
    std::unique_ptr<SpawnedProcess> spawn(
        std::vector<std::string> arguments, std::filesystem::path standard_error) const
    {
        std::map<std::string, std::optional<std::string>> environment {
            { "HOME", m_home.path().string() },
            { "XDG_DATA_HOME", (m_home / "data").string() },
            { "XDG_CONFIG_HOME", (m_home / "config").string() },
            { std::string(developer_config_variable), m_developer_config.string() },
        };
        for (auto const& [name, value] : m_environment)
            environment[name] = value;
        std::vector<std::string> argv { m_program.string() };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return std::make_unique<SpawnedProcess>(SpawnOptions {
            .program = m_program.string(),
            .argv = std::move(argv),
            .environment = std::move(environment),
            .standard_error = std::move(standard_error),
        });
    }

    std::filesystem::path m_developer_config;
    std::map<std::string, std::optional<std::string>> m_environment;
    std::filesystem::path m_program = LARKSPIRE_BINARY;
    TestBackend const* m_backend = nullptr;
    std::set<int> m_pids; // Of every start.
    TempFolder m_home;
    std::unique_ptr<SpawnedProcess> m_process;
};

} // namespace larkspire::test
