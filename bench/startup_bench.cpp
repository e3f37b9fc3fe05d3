// The agent's start on the display (run under scripts/with-test-session): the time from the process's start to
// its start page reporting itself loaded, and the resident memory of the agent and of its web processes with
// the main window hidden (a start after an automatic update leaves it hidden).
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/build_settings.h"
#include "resident_memory.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

extern char** environ;

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The load's end names the page's URL by then: the start page's resume may have moved it to another screen.
constexpr std::string_view loaded = R"("message":"Page loaded: larkspire-app://localhost/index.html#/)";

pid_t spawn_agent(fs::path const& home, fs::path const& developer_config)
{
    std::vector<std::string> texts;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (!text.starts_with("HOME=") && !text.starts_with("XDG_DATA_HOME=") && !text.starts_with("XDG_CONFIG_HOME=")
            && !text.starts_with(developer_config_variable))
            texts.emplace_back(text);
    }
    texts.push_back("HOME=" + home.string());
    texts.push_back("XDG_DATA_HOME=" + (home / "data").string());
    texts.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    texts.push_back(fmt::format("{}={}", developer_config_variable, developer_config.string()));
    std::vector<char*> envp;
    for (auto& text : texts)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::string program = LARKSPIRE_BINARY;
    char* argv[] = { program.data(), nullptr };
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

bool file_contains(fs::path const& file, std::string_view text)
{
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return content.find(text) != std::string::npos;
}

// The processes whose parent is `pid`.
std::vector<pid_t> children(pid_t pid)
{
    std::vector<pid_t> found;
    for (auto const& entry : fs::directory_iterator("/proc")) {
        auto const name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto const close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid)
            found.push_back(std::stoi(name));
    }
    return found;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

void BM_StartToStartPageLoaded(benchmark::State& state)
{
    auto backend = test::TestBackend::start();
    if (!backend) {
        state.SkipWithError(backend.error().message.c_str());
        return;
    }
    double agent_rss = 0;
    double web_rss = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempFolder home;
        auto const data = home.path() / "data" / "nl.larkspire.computerapp";
        fs::create_directories(data);
        std::ofstream(data / "settings.json") << fmt::format(
            R"({{"pendingUpdate":{{"from":"2.0.7","to":"{}","isAutomatic":true}}}})", build_settings().version);
        state.ResumeTiming();

        pid_t const pid = spawn_agent(home.path(), (*backend)->developer_config());
        auto const deadline = std::chrono::steady_clock::now() + 30s;
        bool done = false;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            done = file_contains(data / "logs.jsonl", loaded);
            if (!done)
                std::this_thread::sleep_for(2ms);
        }

        state.PauseTiming();
        if (!done) {
            stop(pid);
            std::ifstream log(data / "logs.jsonl");
            std::fprintf(stderr, "%s\n", std::string(std::istreambuf_iterator<char>(log), {}).c_str());
            state.SkipWithError("the start page didn't report itself loaded within 30 s");
            return;
        }
        // Let the start settle: what the hidden window keeps, not what loading it took at its peak.
        std::this_thread::sleep_for(1s);
        agent_rss = bench::resident_bytes(pid);
        web_rss = 0;
        for (pid_t child : children(pid)) {
            web_rss += bench::resident_bytes(child);
            for (pid_t grandchild : children(child))
                web_rss += bench::resident_bytes(grandchild);
        }
        stop(pid);
        state.ResumeTiming();
    }
    state.counters["agent_rss_MiB"] = agent_rss / (1024 * 1024);
    state.counters["web_processes_rss_MiB"] = web_rss / (1024 * 1024);
}
BENCHMARK(BM_StartToStartPageLoaded)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
