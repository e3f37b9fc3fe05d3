// The running agent, as a user's executions reach it: the real larkspire on a private Xvfb, signed in to the test
// backend with a token in a private keyring, receiving signed executions. Run under scripts/with-test-session.
//
//   agent_bench host-calls [executions]  Rounds of whichOs() in a script: microseconds per host call through the
//                                        whole path (prelude, __host, the dispatcher with its pause check against
//                                        the live input hooks, the operation), beside Node's vm running the same
//                                        prelude over a host function (agent_peer.mjs), A B A B; medians.
//   agent_bench memory [executions]      Recorded executions one after the other: the agent's private memory
//                                        (smaps_rollup) after the sign-in, after 10 executions and after the last.
// AGENT_BENCH_PROGRAM names another build of larkspire to run instead of this build's.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/linux/secret_service_credentials.h"
#include "rpa/engine/prelude.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/private_x_server.h"
#include "support/stored_token.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

extern char** environ;

namespace larkspire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int calls_per_round = 10000;
constexpr int rounds_per_execution = 7;

[[noreturn]] void fail(std::string const& what)
{
    std::fprintf(stderr, "agent_bench: %s\n", what.c_str());
    std::exit(1);
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    return values[values.size() / 2];
}

// Private_Clean + Private_Dirty of the process, in MiB.
double private_mib(int pid)
{
    std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
    double kib = 0;
    for (std::string line; std::getline(rollup, line);) {
        if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:"))
            kib += std::strtod(line.c_str() + line.find(':') + 1, nullptr);
    }
    return kib / 1024;
}

class SignedInAgent {
public:
    SignedInAgent()
    {
        std::fprintf(stderr, "agent_bench: starting the keyring, the display, the backend and the agent\n");
        auto keyring = test::PrivateKeyring::start();
        if (!keyring)
            fail(keyring.error().message);
        m_keyring = std::move(*keyring);
        auto display = test::PrivateDisplay::start("1920x1080x24");
        if (!display)
            fail(display.error().message);
        m_display = std::move(*display);
        auto backend = test::TestBackend::start();
        if (!backend)
            fail(backend.error().message);
        m_backend = std::move(*backend);
        platform::linux::SecretServiceCredentials store;
        if (auto stored = test::store_issued_token(*m_backend, store, "access-bench", "refresh-bench"); !stored)
            fail(stored.error().message);
        m_agent = std::make_unique<test::AgentProcess>(
            m_backend->developer_config(), std::map<std::string, std::optional<std::string>> {}, m_backend.get());
        // Another build of the agent, for a before-and-after comparison in one sitting.
        if (char const* program = std::getenv("AGENT_BENCH_PROGRAM"))
            m_agent->set_program(program);
        m_agent->start();
        if (!m_agent->wait_for_log("Connected to the backend"))
            fail("the agent did not connect:\n" + m_agent->log_text());
        bool const subscribed = test::wait_until(
            [&] {
                auto const open = m_backend->open_subscribed_links();
                return open && *open > 0;
            },
            30s);
        if (!subscribed)
            fail("the agent did not subscribe:\n" + m_agent->log_text());
        std::fprintf(stderr, "agent_bench: the agent is signed in\n");
    }
    ~SignedInAgent()
    {
        if (m_agent)
            (void)m_agent->stop();
        m_display.reset();
    }

    int pid() const { return m_agent->pid(); }

    // The outputs of one execution of `code`; fails the run when it reports an error.
    json run(std::string const& code)
    {
        auto sent = m_backend->control(
            "POST", "/executions", json { { "scripts", { { { "path", "main.js" }, { "code", code } } } } });
        if (!sent)
            fail(sent.error().message);
        auto const id = (*sent)["executionId"].get<std::string>();
        auto received = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", id));
        if (!received || !(*received)["data"].is_object())
            fail("no completion for " + id + ":\n" + m_agent->log_text());
        json const& data = (*received)["data"];
        if (!data["error"].is_null())
            fail("the execution failed: " + data.dump());
        return data["outputs"];
    }

private:
    std::unique_ptr<test::PrivateKeyring> m_keyring;
    std::unique_ptr<test::PrivateDisplay> m_display;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::AgentProcess> m_agent;
};

// What the Node peer prints.
double node_host_call_us(std::string const& prelude_file)
{
    int fds[2];
    if (pipe(fds) != 0)
        fail("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string script = LARKSPIRE_AGENT_PEER_SCRIPT;
    std::string calls = std::to_string(calls_per_round);
    std::string rounds = std::to_string(rounds_per_execution);
    std::vector<char*> argv { const_cast<char*>("node"), script.data(), const_cast<char*>(prelude_file.c_str()),
        calls.data(), rounds.data(), nullptr };
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; spawned == 0 && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the Node peer failed");
    return json::parse(out).at("hostCallUs").get<double>();
}

void host_calls(int executions)
{
    std::string const code = fmt::format(R"(const rounds = [];
for (let round = 0; round < {}; round += 1) {{
    const started = Date.now();
    let value;
    for (let i = 0; i < {}; i += 1)
        value = whichOs();
    rounds.push((Date.now() - started) * 1000 / {});
    if (value !== "LINUX")
        throw new Error("whichOs() gave " + value);
}}
output("us", rounds);
)",
        rounds_per_execution, calls_per_round, calls_per_round);
    test::TempFolder folder;
    auto const prelude_file = (folder.path() / "prelude.js").string();
    std::ofstream(prelude_file) << *rpa::prelude();

    SignedInAgent agent;
    std::vector<double> agent_us;
    std::vector<double> node_us;
    for (int execution = 0; execution < executions; ++execution) {
        json const outputs = agent.run(code);
        std::vector<double> rounds = outputs.at("us").get<std::vector<double>>();
        double const per_call = median(rounds);
        double const peer = node_host_call_us(prelude_file);
        std::printf("execution %d: agent %.2f us a call (rounds %s), node %.3f us\n", execution + 1, per_call,
            outputs.at("us").dump().c_str(), peer);
        agent_us.push_back(per_call);
        node_us.push_back(peer);
    }
    double const a = median(agent_us);
    double const n = median(node_us);
    std::printf(
        "host call, whichOs(): agent %.2f us, node vm %.3f us, ratio %.1fx (goal: agent <= 10 us)\n", a, n, a / n);
}

void memory(int executions)
{
    SignedInAgent agent;
    std::this_thread::sleep_for(2s); // The start's own work settles.
    double const signed_in = private_mib(agent.pid());
    std::printf("after sign-in: %.1f MiB private\n", signed_in);
    // The progress windows' clock changes the screen while the script waits.
    std::string const code = "sleep(1.5);\n";
    double after_ten = 0;
    for (int execution = 1; execution <= executions; ++execution) {
        agent.run(code);
        if (execution == 10 || execution == executions || execution % 20 == 0) {
            std::this_thread::sleep_for(4s); // The recording's tail of 2 s, its encoding and its upload.
            double const now = private_mib(agent.pid());
            if (execution == 10)
                after_ten = now;
            std::printf("after %d executions: %.1f MiB private\n", execution, now);
            std::fflush(stdout);
        }
    }
    double const last = private_mib(agent.pid());
    std::printf("private memory: %.1f MiB after sign-in, %.1f after 10, %.1f after %d: %+.1f MiB over 10 "
                "(goal <= 64)\n",
        signed_in, after_ten, last, executions, last - after_ten);
}

} // namespace
} // namespace larkspire

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string const mode = argc > 1 ? argv[1] : "host-calls";
    int const count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "host-calls")
        larkspire::host_calls(count > 0 ? count : 5);
    else if (mode == "memory")
        larkspire::memory(count > 0 ? count : 80);
    else
        larkspire::fail("usage: agent_bench host-calls|memory [count]");
    return 0;
}
