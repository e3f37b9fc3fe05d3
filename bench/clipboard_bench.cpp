// A clipboard round trip of 1 KiB and of 1 MiB on a private Xvfb, beside xclip: the agent's clipboardSet and then
// clipboardGet through the host call as a script makes them (the arguments and the reply as JSON, the log lines
// written to a log file in a temporary folder, the text moved through the X server), and xclip copying the same
// text from a file and a second xclip pasting it. xclip's copy counts as done when the selection changes hands.
// The two alternate run by run; each run checks that the text came back whole, and the counters give medians.
// Run: build/<dir>/bench/clipboard_bench [--benchmark_filter=...]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/host_operations.h"
#include "base/json.h"
#include "logs/log_file.h"
#include "logs/testing.h"
#include "platform/folders.h"
#include "platform/linux/x11_clipboard.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "support/private_x_server.h"
#include "support/spawned_process.h"
#include "support/temp_app_folders.h"
#include "support/temp_folder.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Printable text with a line break now and then, and some accented letters, as copied from a document.
std::string clipboard_text(std::size_t size, char first)
{
    static constexpr std::string_view words = "de kat zit op de mat, \xC3\xA9\xC3\xA9n twee drie \"vier\"\n";
    std::string text(1, first);
    while (text.size() < size)
        text.append(words.substr(0, std::min(words.size(), size - text.size())));
    text.resize(size);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back(); // No character cut in two.
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0)
        text.pop_back();
    return text;
}

double median(std::vector<double> values)
{
    std::ranges::sort(values);
    return values.empty() ? 0 : values[values.size() / 2];
}

void RoundTrip(benchmark::State& state)
{
    auto const size = static_cast<std::size_t>(state.range(0));
    auto display = test::PrivateDisplay::start();
    if (!display) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    auto opened = platform::linux::X11Clipboard::open();
    if (!opened) {
        state.SkipWithError(opened.error().message.c_str());
        return;
    }
    std::shared_ptr<platform::linux::X11Clipboard> clipboard = std::move(*opened);
    test::TempFolder folder;
    test::TempAppFolders log_folders;
    logs::reset_log_state_for_tests();
    log_upload::init_log_dir(log_folders);

    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    auto context = std::make_shared<rpa::RpaContext>(std::move(parts));
    rpa::api::ExecutionDispatcher dispatcher(app::host_operation_groups(nullptr, {}, clipboard));

    std::vector<double> agent;
    std::vector<double> xclip;
    int run = 0;
    for (auto _ : state) {
        // A text of its own each run, so that an answer left from the run before is never taken for this one.
        std::string const text = clipboard_text(size, static_cast<char>('A' + run % 26));
        std::string const arguments = json::dump(Json::array({ text }));
        auto const input = folder / "in.txt";
        std::ofstream(input, std::ios::binary) << text;
        ++run;

        auto const agent_start = std::chrono::steady_clock::now();
        std::string const set_reply = rpa::api::host_call(dispatcher, *context, "clipboardSet", arguments, nullptr);
        std::string const get_reply = rpa::api::host_call(dispatcher, *context, "clipboardGet", "[]", nullptr);
        agent.push_back(Milliseconds(std::chrono::steady_clock::now() - agent_start).count());
        auto const got = json::parse(get_reply);
        if (set_reply != "{}" || !got || !got->is_object() || got->value("value", Json()) != text) {
            state.SkipWithError(("the agent's round trip lost the text: " + get_reply.substr(0, 200)).c_str());
            break;
        }

        std::uint32_t const changes = clipboard->change_count();
        auto const xclip_start = std::chrono::steady_clock::now();
        test::SpawnOptions copy;
        copy.program = "/usr/bin/xclip";
        copy.argv = { "xclip", "-quiet", "-selection", "clipboard", "-i", input.string() };
        copy.standard_output = folder / "copy.log";
        test::SpawnedProcess const copier(copy);
        while (clipboard->change_count() == changes) {
            if (std::chrono::steady_clock::now() - xclip_start > 10s)
                break;
            std::this_thread::yield();
        }
        test::SpawnOptions paste;
        paste.program = "/usr/bin/xclip";
        paste.argv = { "xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING" };
        paste.standard_output = folder / "out.txt";
        test::SpawnedProcess pasting(paste);
        auto const code = pasting.wait_for_exit(10s);
        std::string const pasted = test::read_text_file(folder / "out.txt");
        xclip.push_back(Milliseconds(std::chrono::steady_clock::now() - xclip_start).count());
        if (code != 0 || pasted != text) {
            state.SkipWithError(
                fmt::format("xclip's round trip lost the text ({} of {} bytes)", pasted.size(), text.size()).c_str());
            break;
        }
    }
    if (agent.empty() || xclip.size() != agent.size())
        return;
    state.counters["agent_ms"] = median(agent);
    state.counters["xclip_ms"] = median(xclip);
    state.counters["agent_per_xclip"] = median(agent) / median(xclip);
    dispatcher.end_execution(*context);
    logs::reset_log_state_for_tests();
}

} // namespace
} // namespace larkspire

BENCHMARK(larkspire::RoundTrip)
    ->Arg(1024)
    ->Arg(1024 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);
BENCHMARK_MAIN();
