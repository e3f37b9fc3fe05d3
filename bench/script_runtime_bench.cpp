// The script runtime: how soon a busy script ends after the stop signal is set, what a runtime with a context and
// an empty module costs, and one host call from JavaScript to C++ and back with a small JSON argument. The same
// two measurements with Node's vm module (a new context; a call into a host function) come from
// script_runtime_peer.mjs, run by the benchmarks named Node*.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/host_operations.h"
#include "base/json.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/script.h"
#include "support/test_signing.h"

extern char** environ;

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using rpa::script::ScriptRuntime;
using rpa::script::ScriptSet;

void report_latencies(benchmark::State& state, std::vector<double>& microseconds)
{
    if (microseconds.empty())
        return;
    std::ranges::sort(microseconds);
    state.counters["median_us"] = microseconds[microseconds.size() / 2];
    state.counters["p99_us"] = microseconds[microseconds.size() * 99 / 100];
    state.counters["max_us"] = microseconds.back();
}

std::shared_ptr<ScriptSet> scripts_of(std::vector<std::pair<std::string, std::string>> sources)
{
    static test::TestSigner const signer;
    return std::make_shared<ScriptSet>(signer.verified(std::move(sources)));
}

// From the moment the stop signal is set to the return of the busy script.
void StopLatency(benchmark::State& state)
{
    auto scripts = scripts_of({ { "busy.js", "let n = 0; for (;;) { n = (n + 1) % 7; }" } });
    std::vector<double> latencies;
    for (auto _ : state) {
        rpa::StopSignal stop;
        auto runtime = ScriptRuntime::create(scripts, stop);
        auto context = (*runtime)->new_context();
        std::chrono::steady_clock::time_point stopped_at;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(20ms);
            stopped_at = std::chrono::steady_clock::now();
            stop.stop();
        });
        auto ran = rpa::script::run_script(context->get(), *scripts, "busy.js");
        auto const ended_at = std::chrono::steady_clock::now();
        stopper.join();
        if (ran) {
            state.SkipWithError("the busy script ended by itself");
            return;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(ended_at - stopped_at).count());
    }
    report_latencies(state, latencies);
}
BENCHMARK(StopLatency)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

// A runtime with the execution's limits, one context, an empty module, everything released.
void EmptyModule(benchmark::State& state)
{
    auto scripts = scripts_of({ { "main.js", "" } });
    rpa::StopSignal stop;
    for (auto _ : state) {
        auto runtime = ScriptRuntime::create(scripts, stop);
        auto context = (*runtime)->new_context();
        auto ran = rpa::script::run_script(context->get(), *scripts, "main.js");
        benchmark::DoNotOptimize(ran);
    }
}
BENCHMARK(EmptyModule)->Unit(benchmark::kMicrosecond);

// What every script pays before its first line: a fresh context of the execution's runtime, __host and the
// prelude, everything released.
void ContextWithPrelude(benchmark::State& state)
{
    auto scripts = scripts_of({ { "main.js", "" } });
    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    auto execution = std::make_shared<rpa::RpaContext>(std::move(parts));
    auto runtime = ScriptRuntime::create(scripts, execution->stop_signal());
    // The execution's own dispatcher: the prelude asks it for cmdctrl while it loads.
    rpa::api::HostBinding const binding { execution, scripts,
        std::make_shared<rpa::api::ExecutionDispatcher>(app::host_operation_groups(nullptr)), rpa::prelude() };
    for (auto _ : state) {
        auto context = (*runtime)->new_context();
        if (auto prepared = rpa::api::prepare_context(context->get(), binding); !prepared) {
            state.SkipWithError(prepared.error().message.c_str());
            return;
        }
    }
}
BENCHMARK(ContextWithPrelude)->Unit(benchmark::kMicrosecond);

class EchoDispatcher final : public rpa::api::Dispatcher {
public:
    rpa::api::CallResult dispatch(rpa::RpaContext&, rpa::api::HostCall const& call) override
    {
        return Json(std::vector<Json>(call.args.begin(), call.args.end()));
    }
};

constexpr int calls_per_round = 1000;

// JSON.parse(__host(name, JSON.stringify(args))), as the prelude's call does, repeated in one script.
void HostCall(benchmark::State& state)
{
    auto scripts = scripts_of({ { "main.js", "" } });
    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    auto execution = std::make_shared<rpa::RpaContext>(std::move(parts));
    auto runtime = ScriptRuntime::create(scripts, execution->stop_signal());
    auto context = (*runtime)->new_context();
    JSContext* ctx = context->get();
    if (!rpa::api::define_host_function(ctx, { execution, scripts, std::make_shared<EchoDispatcher>(), nullptr })) {
        state.SkipWithError("no host function");
        return;
    }
    std::string const round = fmt::format(R"(
        for (let i = 0; i < {}; i++) {{
            const reply = JSON.parse(__host("echo", JSON.stringify([{{ text: "abc", n: i }}])));
            if (reply.value[0].n !== i) throw new Error("wrong reply");
        }})",
        calls_per_round);
    for (auto _ : state) {
        JSValue result = JS_Eval(ctx, round.c_str(), round.size(), "round", JS_EVAL_TYPE_GLOBAL);
        if (JS_IsException(result)) {
            state.SkipWithError(rpa::script::take_exception(ctx).message.c_str());
            return;
        }
        JS_FreeValue(ctx, result);
    }
    state.SetItemsProcessed(state.iterations() * calls_per_round);
}
BENCHMARK(HostCall)->Unit(benchmark::kMillisecond);

// Node's figures, from one run of the peer script: {"newContextUs":…,"hostCallUs":…}.
std::optional<Json> node_figures()
{
    static std::optional<Json> const figures = []() -> std::optional<Json> {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0)
            return std::nullopt;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::string const script = LARKSPIRE_BENCH_PEER_SCRIPT;
        std::vector<char*> argv { const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr };
        pid_t pid = 0;
        int const spawned = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        std::string output;
        char buffer[4096];
        for (ssize_t n; spawned == 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        auto parsed = json::parse(output);
        return parsed ? std::optional<Json>(*parsed) : std::nullopt;
    }();
    return figures;
}

void NodePeer(benchmark::State& state, char const* figure)
{
    auto figures = node_figures();
    if (!figures || !figures->contains(figure)) {
        state.SkipWithError("node did not run the peer script");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(figures);
    state.counters["node_us"] = (*figures)[figure].get<double>();
}
BENCHMARK_CAPTURE(NodePeer, NodeVmNewContext, "newContextUs")->Iterations(1);
BENCHMARK_CAPTURE(NodePeer, NodeVmHostCall, "hostCallUs")->Iterations(1);

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
