// The backend link against the local test backend over WSS: completions through the outgoing queue until their
// replies come back (the store of unconfirmed completions empties), and the agent's CPU time while the link idles
// with its ticks and heartbeats, extrapolated to an hour.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/connection_events.h"
#include "base/app_handle.h"
#include "base/runtime.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"
#include "ws/completion_store.h"
#include "ws/connection.h"
#include "ws/queue.h"
#include "ws/session.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;

[[noreturn]] void fail(std::string const& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

// A connected agent: the backend, a data folder, the runtime and the supervisor.
struct Link {
    Link()
    {
        auto started = test::TestBackend::start();
        if (!started)
            fail(started.error().message);
        backend = std::move(*started);
        if (auto used = backend->use(); !used)
            fail(used.error().message);
        auto issued = backend->control("POST", "/tokens", nlohmann::json::object());
        if (!issued)
            fail(issued.error().message);
        token = issued->at("accessToken").get<std::string>();
        app.set_settings_store_path(data.path() / "settings.json");
        auto started_runtime = Runtime::start();
        if (!started_runtime)
            fail(started_runtime.error().message);
        runtime = std::move(*started_runtime);
        auto connection = ws::start_backend_connection(
            app, *runtime, std::make_shared<app::AppEventSinks>(app), [this] { return std::optional(token); },
            [](auto const&) {});
        if (!connection)
            fail(connection.error().message);
        if (!test::wait_until([&] { return ws::is_connected(app); }, 30s))
            fail("The agent did not connect");
    }

    std::filesystem::path completions() const { return data.path() / std::string(ws::completion_store_file_name); }

    std::unique_ptr<test::TestBackend> backend;
    test::TempFolder data;
    std::string token;
    std::int64_t last_seq = 0; // Of the backend's last record of a completion.
    AppHandle app;
    std::unique_ptr<Runtime> runtime; // Last: stops first.
};

Link& link()
{
    static Link shared;
    return shared;
}

// Batches of completions, each waited for until every reply has come back.
void BM_CompletionsRepliedOverWebSocket(benchmark::State& state)
{
    auto& shared = link();
    auto const batch = state.range(0);
    std::int64_t sent = 0;
    for (auto _ : state) {
        for (std::int64_t i = 0; i < batch; ++i, ++sent) {
            nlohmann::json data = { { "executionId", std::to_string(sent) } };
            ws::send_command(shared.app,
                ws::command::Send { http::TraceContext::create(), std::move(data), std::string(ws::completion_event) });
        }
        // A completion is on disk before it goes out, so once the backend has them all, the store's removal
        // means every reply came back.
        auto const arrived = shared.backend->control("GET",
            "/link/received?wait=60000&kind=frame&event=computerApp.rpaExecutionCompleted&count="
                + std::to_string(batch) + "&since=" + std::to_string(shared.last_seq));
        if (!arrived || arrived->at("received").size() < static_cast<std::size_t>(batch)
            || !test::wait_until([&] { return !std::filesystem::exists(shared.completions()); }, 60s)) {
            state.SkipWithError("replies did not come back");
            break;
        }
        shared.last_seq = arrived->at("received").back().at("seq").get<std::int64_t>();
    }
    state.SetItemsProcessed(sent);
}
BENCHMARK(BM_CompletionsRepliedOverWebSocket)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

std::chrono::microseconds process_cpu()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto const to_us
        = [](timeval time) { return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec); };
    return to_us(usage.ru_utime) + to_us(usage.ru_stime);
}

// The idle link (1 s ticks, a heartbeat every 20 s and its answer) for LARKSPIRE_BENCH_IDLE_SECONDS (default 60).
void BM_IdleLinkCpuPerHour(benchmark::State& state)
{
    link(); // Connected before the measurement.
    auto const* configured = std::getenv("LARKSPIRE_BENCH_IDLE_SECONDS");
    auto const idle = std::chrono::seconds(configured ? std::atoi(configured) : 60);
    for (auto _ : state) {
        auto const before = process_cpu();
        std::this_thread::sleep_for(idle); // The idle period is what is measured.
        auto const used = process_cpu() - before;
        state.counters["cpu_ms_per_idle_hour"]
            = std::chrono::duration<double, std::milli>(used).count() * 3600.0 / static_cast<double>(idle.count());
        state.counters["cpu_ms_measured"] = std::chrono::duration<double, std::milli>(used).count();
        state.counters["idle_s"] = static_cast<double>(idle.count());
    }
}
BENCHMARK(BM_IdleLinkCpuPerHour)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
