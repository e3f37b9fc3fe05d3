// One execution on the execution thread, as the agent runs it today (this build's host operations, the stand-ins
// for the companions that have not arrived): how long from the request handed to the thread to the first line of
// the script, and from the script's last line to the completion reaching the message sink.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/host_operations.h"
#include "base/thread.h"
#include "logs/log_file.h"
#include "logs/testing.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/rpa_thread.h"
#include "support/temp_app_folders.h"
#include "support/test_signing.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When things happened in one execution.
struct Marks {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Clock::time_point> first_line;
    std::optional<Clock::time_point> last_line;
    std::optional<Clock::time_point> completion;
};

// The script's progress('first') and progress('last') note their time; everything else is this build's.
class MarkingDispatcher final : public rpa::api::Dispatcher {
public:
    explicit MarkingDispatcher(Marks& marks)
        : m_marks(marks)
    {
    }
    rpa::api::CallResult dispatch(rpa::RpaContext& context, rpa::api::HostCall const& call) override
    {
        if (call.name == "progress" && !call.args.empty()) {
            auto const now = Clock::now();
            std::lock_guard lock(m_marks.mutex);
            (call.args[0] == "first" ? m_marks.first_line : m_marks.last_line) = now;
            return std::nullopt;
        }
        return m_operations.dispatch(context, call);
    }

private:
    Marks& m_marks;
    rpa::api::ExecutionDispatcher m_operations { app::host_operation_groups(nullptr) };
};

class MarkingSink final : public rpa::MessageSink {
public:
    explicit MarkingSink(Marks& marks)
        : m_marks(marks)
    {
    }
    void send(rpa::EngineMessage) override
    {
        auto const now = Clock::now();
        {
            std::lock_guard lock(m_marks.mutex);
            m_marks.completion = now;
        }
        m_marks.changed.notify_all();
    }

private:
    Marks& m_marks;
};

class Threadless final : public rpa::RpaServices {
public:
    void restore_windows(AppHandle const&, std::string_view) override { }
    void close_progress_windows(AppHandle const&) override { }
    void show_main_window(AppHandle const&) override { }
    bool is_main_window_visible(AppHandle const&) override { return true; }
    void show_offer_window(AppHandle const&) override { }
    void upload_logs_now(AppHandle const&, std::chrono::seconds) override { }
    void install_update(AppHandle const&, rpa::InstallTrigger) override { }
};

double microseconds(Clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

void report(benchmark::State& state, std::string const& name, std::vector<double>& values)
{
    if (values.empty())
        return;
    std::ranges::sort(values);
    state.counters[name + "_median_us"] = values[values.size() / 2];
    state.counters[name + "_p99_us"] = values[values.size() * 99 / 100];
}

// Two signed scripts, the first importing a small library, each storing outputs and logging.
Json request(test::TestSigner const& signer, int number)
{
    std::string library = "export const rows = [";
    for (int row = 0; row < 100; ++row)
        library += fmt::format("{{ id: {}, name: 'Factuur {}', amount: {}.50 }},", row, row, row * 3);
    library += "];\nexport const total = () => rows.reduce((sum, row) => sum + row.amount, 0);\n";
    std::vector<rpa::Script> scripts {
        signer.script("main.js",
            "import { total } from './lib/rows.js';\nprogress('first');\n"
            "log.info('Totaal ' + total()); output('total', total()); checklist('sum', 'done');\n"),
        signer.script("lib/rows.js", library),
        signer.script("last.js", "message('Klaar'); output('count', 100);\nprogress('last');\n"),
    };
    Json list = Json::array();
    for (auto const& script : scripts)
        list.push_back({ { "path", script.path }, { "code", script.code }, { "signature", script.signature } });
    return { { "executionId", fmt::format("bench-{}", number) }, { "scripts", list },
        { "scriptsToRun", { "main.js", "last.js" } }, { "input", { { "customer", "Jansen" } } } };
}

void ExecutionLatencies(benchmark::State& state)
{
    test::TempAppFolders folders;
    logs::reset_log_state_for_tests();
    log_upload::init_log_dir(folders);
    test::TestSigner const signer;
    Marks marks;

    rpa::ExecutionEnvironment environment;
    auto sink = std::make_shared<MarkingSink>(marks);
    environment.messages = sink;
    AppHandle app;
    environment.make_backend = [app, sink](http::TraceContext const& trace) {
        return rpa::make_execution_backend(app, trace, rpa::BackendLinks { .messages = sink, .sign_in = nullptr });
    };
    environment.dispatcher = std::make_shared<MarkingDispatcher>(marks);
    environment.keys = signer.keys();
    rpa::RpaThread thread(
        rpa::RpaThreadOptions { .runner = std::make_shared<rpa::ExecutionRunner>(std::move(environment)),
            .services = std::make_shared<Threadless>(),
            .app_data_folder = folders.app_data_folder(),
            .finish_delay = 1h });
    auto worker = NamedThread::start(
        "rpa", [&](std::stop_token stop) { thread.run(app, stop); },
        ThreadOptions { .stack_size = rpa::rpa_thread_stack_size });
    if (!worker) {
        state.SkipWithError("no execution thread");
        return;
    }

    std::vector<double> to_first_line;
    std::vector<double> to_completion;
    int number = 0;
    for (auto _ : state) {
        Json data = request(signer, ++number);
        {
            std::lock_guard lock(marks.mutex);
            marks.first_line.reset();
            marks.last_line.reset();
            marks.completion.reset();
        }
        auto const handed = Clock::now();
        thread.send(rpa::RpaCommand { rpa::RpaCommand::Execute { std::move(data), http::TraceContext::create() } });
        std::unique_lock lock(marks.mutex);
        if (!marks.changed.wait_for(lock, 10s, [&] { return marks.completion.has_value(); })) {
            state.SkipWithError("no completion");
            break;
        }
        if (!marks.first_line || !marks.last_line) {
            state.SkipWithError("the scripts did not run to their end");
            break;
        }
        to_first_line.push_back(microseconds(*marks.first_line - handed));
        to_completion.push_back(microseconds(*marks.completion - *marks.last_line));
    }
    report(state, "request_to_first_line", to_first_line);
    report(state, "last_line_to_completion", to_completion);
    worker->request_stop();
    worker->join();
    logs::reset_log_state_for_tests();
}
BENCHMARK(ExecutionLatencies)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// What each script's fresh context costs before its first line: the context, __host and the prelude.
void FreshScriptContext(benchmark::State& state)
{
    test::TestSigner const signer;
    auto scripts = std::make_shared<rpa::script::ScriptSet>(signer.verified({ { "main.js", "" } }));
    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    auto execution = std::make_shared<rpa::RpaContext>(std::move(parts));
    auto runtime = rpa::script::ScriptRuntime::create(scripts, execution->stop_signal());
    rpa::api::HostBinding const binding { execution, scripts,
        std::make_shared<rpa::api::ExecutionDispatcher>(app::host_operation_groups(nullptr)), rpa::prelude() };
    for (auto _ : state) {
        auto context = (*runtime)->new_context();
        auto prepared = rpa::api::prepare_context(context->get(), binding);
        if (!prepared) {
            state.SkipWithError(prepared.error().message.c_str());
            return;
        }
    }
}
BENCHMARK(FreshScriptContext)->Unit(benchmark::kMicrosecond);

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
