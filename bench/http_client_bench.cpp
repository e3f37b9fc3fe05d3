// Kept-alive HTTPS GETs through the shared client (pinning included) against the local test backend, and the
// same requests made by the curl program, one process per request, as the reference.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/app_handle.h"
#include "base/encoding.h"
#include "http/clients.h"
#include "support/test_backend.h"

extern char** environ;

namespace larkspire {
namespace {

test::TestBackend* shared_backend()
{
    static std::unique_ptr<test::TestBackend> backend = [] {
        auto started = test::TestBackend::start();
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().message.c_str());
            std::exit(1);
        }
        if (auto used = (*started)->use(); !used) {
            std::fprintf(stderr, "%s\n", used.error().message.c_str());
            std::exit(1);
        }
        return std::move(*started);
    }();
    return backend.get();
}

void report_latencies(benchmark::State& state, std::vector<double>& microseconds)
{
    if (microseconds.empty())
        return;
    std::ranges::sort(microseconds);
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.SetItemsProcessed(static_cast<std::int64_t>(microseconds.size()));
}

void SharedClientGet(benchmark::State& state)
{
    auto* backend = shared_backend();
    AppHandle app;
    auto client = http::client(app);
    if (!client) {
        state.SkipWithError(client.error().message.c_str());
        return;
    }
    auto const request = http::Request::get(backend->origin());
    if (auto warm = client->send(request); !warm || warm->status != 200) {
        state.SkipWithError("the first request failed");
        return;
    }
    std::vector<double> latencies;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        auto response = client->send(request);
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
        if (!response || response->status != 200) {
            state.SkipWithError("a request failed");
            return;
        }
        benchmark::DoNotOptimize(response->body.data());
    }
    report_latencies(state, latencies);
}
BENCHMARK(SharedClientGet)->UseRealTime();

// curl with the same CA and pin, a new process and connection per request.
void CurlProgramGet(benchmark::State& state)
{
    auto* backend = shared_backend();
    auto digest = hex_decode(backend->spki_sha256());
    if (!digest) {
        state.SkipWithError("bad digest");
        return;
    }
    std::vector<std::string> arguments { "curl", "--silent", "--fail", "--output", "/dev/null", "--noproxy", "*",
        "--cacert", backend->ca_cert().string(), "--pinnedpubkey", "sha256//" + base64_encode(*digest), "--resolve",
        fmt::format("localhost:{}:127.0.0.1", backend->port()), backend->origin() + "/" };
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<double> latencies;
    for (auto _ : state) {
        auto const started = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int status = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid
            || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        latencies.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count());
    }
    report_latencies(state, latencies);
}
BENCHMARK(CurlProgramGet)->UseRealTime();

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
