// The local test backend (tests/backend/server.js) as a child process of a test: started with its options,
// its start-up line read, driven through its control interface, stopped with the fixture. It can be stopped and
// started again as the same backend: same port and origin, the same certificates and pins, signing keys and
// developer configuration (all kept in the fixture's state folder), and the tokens it knew.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "http/backend.h"
#include "support/temp_folder.h"

namespace larkspire::test {

struct TestBackendOptions {
    std::vector<std::string> names;            // More DNS names in its certificate; the first is the static host.
    std::optional<std::string> other_key_name; // A name served with a second key, for pin failures.
    std::vector<std::string> extra_arguments;
    // The port the agent's side listens on; none: one the system chooses.
    std::optional<std::uint16_t> port;
};

class TestBackend {
public:
    // Starts `node tests/backend/server.js` and waits at most 30 s for its start-up line.
    static Result<std::unique_ptr<TestBackend>> start(TestBackendOptions = {});
    // As stop().
    ~TestBackend();
    TestBackend(TestBackend const&) = delete;
    TestBackend& operator=(TestBackend const&) = delete;

    std::string const& origin() const { return m_origin; } // https://localhost:PORT
    int port() const { return m_port; }
    std::string const& control_url() const { return m_control_url; }
    // The cloud provider's metadata stand-in: http://127.0.0.1:PORT.
    std::string const& metadata_url() const { return m_metadata_url; }
    std::filesystem::path const& ca_cert() const { return m_ca_cert; }
    std::string const& spki_sha256() const { return m_spki_sha256; }
    std::optional<std::string> const& other_spki_sha256() const { return m_other_spki_sha256; }
    std::filesystem::path const& developer_config() const { return m_developer_config; }
    // "https://{name}:{port}{path}".
    std::string url(std::string_view name, std::string_view path = "/") const;

    // Closes its standard input, which ends it (its connections cut, WebSockets without a Close frame); a backend
    // that lingers is terminated. Does nothing when it is not running.
    void stop();
    // Ends it at once with SIGKILL, as a crash would.
    void kill();
    bool running() const { return m_pid > 0; }
    // Starts it again after stop() or kill(), with the same options on the same port and state folder. Its
    // control interface gets a new address; its request log and link records start empty. Fails when the
    // port has been taken meanwhile.
    Result<> start_again();

    // The backend settings that its developer configuration gives, read as the agent reads that file.
    Result<http::Backend> backend() const;
    // Points the process's HTTP clients at it (http::set_backend with the settings above).
    Result<> use() const;

    // A control request: JSON in (when given), JSON out; a status other than 2xx is an error with the body.
    Result<nlohmann::json> control(
        std::string_view method, std::string_view path, std::optional<nlohmann::json> const& body = std::nullopt) const;
    Result<> reset() const;
    // One script object or an array of them.
    Result<> script(nlohmann::json const& scripts) const;
    // Request records; `filter` is the query of GET /requests without "?" ("method=HEAD&path=/").
    Result<std::vector<nlohmann::json>> requests(std::string_view filter = "") const;
    // The log entries that the log upload delivered, over all batches in order.
    Result<std::vector<nlohmann::json>> uploaded_log_entries() const;
    // Waits until at least `count` records match the filter, or `wait` is over; gives what there is then.
    Result<std::vector<nlohmann::json>> wait_for_requests(
        std::string_view filter, std::size_t count, std::chrono::milliseconds wait) const;
    // The agent's WebSocket links that subscribed and are still open.
    Result<std::size_t> open_subscribed_links() const;

private:
    TestBackend() = default;
    Result<> launch();

    TestBackendOptions m_options;
    TempFolder m_folder;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_origin;
    int m_port = 0;
    std::string m_control_url;
    std::string m_metadata_url;
    std::filesystem::path m_ca_cert;
    std::string m_spki_sha256;
    std::optional<std::string> m_other_spki_sha256;
    std::filesystem::path m_developer_config;
};

} // namespace larkspire::test
