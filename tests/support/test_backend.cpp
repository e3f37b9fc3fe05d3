#include "support/test_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/try.h"

extern char** environ;

namespace larkspire::test {

namespace {

using namespace std::chrono_literals;

bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t const done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno == ECHILD))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

Result<std::string> read_line(int fd, std::chrono::milliseconds limit)
{
    auto const deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (true) {
        auto const left
            = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms)
            return failure("start the test backend", "no start-up line within the time limit");
        pollfd descriptor { fd, POLLIN, 0 };
        int const ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return errno_failure("start the test backend");
        if (ready == 0)
            continue;
        char buffer[4096];
        ssize_t const got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return failure("start the test backend", "it ended before its start-up line (see its standard error)");
        line.append(buffer, static_cast<std::size_t>(got));
        if (auto end = line.find('\n'); end != std::string::npos)
            return line.substr(0, end);
    }
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user)
{
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

} // namespace

Result<std::unique_ptr<TestBackend>> TestBackend::start(TestBackendOptions options)
{
    std::unique_ptr<TestBackend> backend(new TestBackend());
    backend->m_options = std::move(options);
    backend->m_developer_config = backend->m_folder / "developer-config.json";
    TRY(backend->launch());
    return backend;
}

Result<> TestBackend::start_again()
{
    if (running())
        return failure("start the test backend again", "it is still running");
    m_options.port = static_cast<std::uint16_t>(m_port);
    return launch();
}

Result<> TestBackend::launch()
{
    // The state folder outlives each process, so that a start on it again finds the same material.
    std::vector<std::string> arguments { "node", LARKSPIRE_TEST_BACKEND_SERVER, "--dev-config",
        m_developer_config.string(), "--state-dir", (m_folder / "state").string() };
    for (auto const& name : m_options.names) {
        arguments.push_back("--name");
        arguments.push_back(name);
    }
    if (m_options.other_key_name) {
        arguments.push_back("--other-key-name");
        arguments.push_back(*m_options.other_key_name);
    }
    if (m_options.port) {
        arguments.push_back("--port");
        arguments.push_back(std::to_string(*m_options.port));
    }
    arguments.insert(arguments.end(), m_options.extra_arguments.begin(), m_options.extra_arguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0)
        return errno_failure("start the test backend");
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return errno_failure("start the test backend");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = -1;
    int const spawned = ::posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(input[1]);
        ::close(output[0]);
        return errno_failure("start the test backend", spawned);
    }
    m_pid = pid;
    m_stdin = input[1];
    m_stdout = output[0];

    auto line = read_line(m_stdout, 30s);
    if (!line) {
        stop();
        return std::unexpected(std::move(line).error());
    }
    try {
        auto const json = nlohmann::json::parse(*line);
        m_origin = json.at("origin").get<std::string>();
        m_port = json.at("port").get<int>();
        m_control_url = json.at("controlUrl").get<std::string>();
        m_metadata_url = json.at("metadataUrl").get<std::string>();
        m_ca_cert = json.at("caCert").get<std::string>();
        m_spki_sha256 = json.at("spkiSha256").get<std::string>();
        m_other_spki_sha256.reset();
        if (!json.at("otherSpkiSha256").is_null())
            m_other_spki_sha256 = json.at("otherSpkiSha256").get<std::string>();
    } catch (nlohmann::json::exception const& error) {
        stop();
        return failure("read the test backend's start-up line", error.what());
    }
    return {};
}

TestBackend::~TestBackend()
{
    stop();
}

void TestBackend::stop()
{
    if (m_stdin >= 0)
        ::close(m_stdin);
    m_stdin = -1;
    if (m_pid > 0 && !wait_for_exit(m_pid, 5s)) {
        ::kill(m_pid, SIGTERM);
        if (!wait_for_exit(m_pid, 5s)) {
            ::kill(m_pid, SIGKILL);
            wait_for_exit(m_pid, 5s);
        }
    }
    m_pid = -1;
    if (m_stdout >= 0)
        ::close(m_stdout);
    m_stdout = -1;
}

void TestBackend::kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        wait_for_exit(m_pid, 5s);
    }
    m_pid = -1;
    stop();
}

std::string TestBackend::url(std::string_view name, std::string_view path) const
{
    return fmt::format("https://{}:{}{}", name, m_port, path);
}

Result<http::Backend> TestBackend::backend() const
{
    std::ifstream file(m_developer_config);
    std::ostringstream text;
    text << file.rdbuf();
    if (!file)
        return failure("read the developer configuration", m_developer_config.string());
    auto settings = TRY(apply_developer_config(configured_build_settings(), text.str()));
    return http::backend_from(settings);
}

Result<> TestBackend::use() const
{
    http::set_backend(TRY(backend()));
    return {};
}

Result<nlohmann::json> TestBackend::control(
    std::string_view method, std::string_view path, std::optional<nlohmann::json> const& body) const
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle)
        return failure("call the test backend", "no curl handle");
    std::string const url = m_control_url + std::string(path);
    std::string const payload = body ? body->dump() : std::string();
    std::string answer;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(handle.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle.get(), CURLOPT_PROXY, ""); // Never through a proxy of the environment.
    curl_easy_setopt(handle.get(), CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle.get(), CURLOPT_TIMEOUT, 90L);
    curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers);
    if (body) {
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &answer);
    CURLcode const code = curl_easy_perform(handle.get());
    curl_slist_free_all(headers);
    if (code != CURLE_OK)
        return failure(fmt::format("call the test backend's {} {}", method, path), curl_easy_strerror(code));
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return failure(
            fmt::format("call the test backend's {} {}", method, path), fmt::format("{} {}", status, answer));
    try {
        return answer.empty() ? nlohmann::json::object() : nlohmann::json::parse(answer);
    } catch (nlohmann::json::exception const& error) {
        return failure(fmt::format("read the test backend's answer to {} {}", method, path), error.what());
    }
}

Result<> TestBackend::reset() const
{
    TRY(control("POST", "/reset"));
    return {};
}

Result<> TestBackend::script(nlohmann::json const& scripts) const
{
    TRY(control("POST", "/scripts", scripts));
    return {};
}

Result<std::vector<nlohmann::json>> TestBackend::requests(std::string_view filter) const
{
    auto answer = TRY(control("GET", filter.empty() ? std::string("/requests") : fmt::format("/requests?{}", filter)));
    return answer.at("requests").get<std::vector<nlohmann::json>>();
}

Result<std::vector<nlohmann::json>> TestBackend::uploaded_log_entries() const
{
    auto const logs = TRY(control("GET", "/logs"));
    std::vector<nlohmann::json> entries;
    for (auto const& batch : logs["batches"])
        entries.insert(entries.end(), batch["messages"].begin(), batch["messages"].end());
    return entries;
}

Result<std::vector<nlohmann::json>> TestBackend::wait_for_requests(
    std::string_view filter, std::size_t count, std::chrono::milliseconds wait) const
{
    std::string query = fmt::format("wait={}&count={}", wait.count(), count);
    if (!filter.empty())
        query = fmt::format("{}&{}", filter, query);
    return requests(query);
}

Result<std::size_t> TestBackend::open_subscribed_links() const
{
    auto answer = TRY(control("GET", "/link/connections"));
    std::size_t open = 0;
    for (auto const& connection : answer.at("connections")) {
        if (connection.value("subscribed", false) && connection.at("closedMs").is_null())
            ++open;
    }
    return open;
}

} // namespace larkspire::test
