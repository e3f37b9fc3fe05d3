// One check of the window cover (what the "Covering window checks" line adds up) with 50 windows open on a private
// Xvfb managed by openbox, the target application's window in front and a window kept on top by another
// application elsewhere; beside it `xdotool search --name` over the same windows as a reference. And the listing
// of the windows with their titles, filtered by one title, beside `wmctrl -l` filtered the same way. The windows
// carry both WM_NAME and _NET_WM_NAME, as toolkits' windows do, and each peer's answer is checked: it found the
// one window. Medians of five runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_screen.h"
#include "rpa/desktop/window_cover.h"
#include "support/window_session.h"

namespace {

using namespace larkspire;
using namespace std::chrono_literals;

struct Desktop50 {
    std::unique_ptr<test::WindowSession> session;
    std::vector<test::HelperApp> apps;
    std::shared_ptr<rpa::desktop::Windows> windows;
    std::shared_ptr<rpa::desktop::WindowCover> cover;

    Desktop50()
    {
        session = test::WindowSession::start(LARKSPIRE_WINDOW_HELPER);
        if (!session)
            return;
        // Five applications of ten windows each; the first window of the first one is the target.
        for (int app = 0; app < 5; ++app) {
            std::vector<std::string> specs;
            for (int index = 0; index < 10; ++index) {
                specs.push_back(
                    fmt::format("Bench window {}-{}@{},{},300x200{}", app, index, 40 * index + 400 * (app % 3),
                        30 * index + 300 * (app / 3), app == 4 && index == 9 ? "+above" : ""));
            }
            specs.insert(specs.begin(), "--both-names");
            apps.push_back(session->run(fmt::format("apps/app{}", app), fmt::format("app{}", app), specs));
        }
        auto desktop = platform::linux::X11Desktop::open();
        auto screen = platform::linux::X11Screen::open();
        if (!desktop || !screen)
            return;
        windows
            = std::make_shared<rpa::desktop::Windows>(std::shared_ptr<platform::Desktop>(std::move(*desktop)), nullptr);
        auto ops = std::make_shared<rpa::desktop::SysWindowOps>(
            windows, std::shared_ptr<platform::Screen>(std::move(*screen)), 1);
        test::wait_until([&] { return windows->visible_windows().size() >= 50; }, 10s);
        cover = std::make_shared<rpa::desktop::WindowCover>(ops);
        cover->begin_execution(settings::ProgressPlacement::TopRight);
        for (auto const& info : windows->visible_windows()) {
            if (info.title == "Bench window 0-0") {
                ops->activate(info, [](std::function<void()> const& action) { action(); });
                cover->set_target(info.hwnd);
            }
        }
    }
};

Desktop50& desktop50()
{
    static Desktop50 desktop;
    return desktop;
}

void BM_UncoverCheck(benchmark::State& state)
{
    auto& desktop = desktop50();
    if (!desktop.cover) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    rpa::StopSignal stop;
    for (auto _ : state) {
        auto changed = desktop.cover->uncover_target(stop, 1s, [](std::function<void()> const& action) { action(); });
        benchmark::DoNotOptimize(changed);
    }
    auto const checks = desktop.cover->take_check_stats();
    state.counters["windows"] = static_cast<double>(desktop.windows->visible_windows().size());
    state.counters["check_ms"]
        = checks.checks == 0 ? 0 : std::chrono::duration<double, std::milli>(checks.total).count() / checks.checks;
    state.counters["longest_ms"] = std::chrono::duration<double, std::milli>(checks.longest).count();
}
BENCHMARK(BM_UncoverCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// Runs a program and gives the lines of its output; none when it failed.
std::optional<std::vector<std::string>> output_lines(std::vector<std::string> argv)
{
    test::TempFolder folder;
    test::SpawnOptions options;
    options.program = "/usr/bin/" + argv[0];
    options.argv = std::move(argv);
    options.standard_output = folder / "out.txt";
    test::SpawnedProcess process(options);
    if (process.wait_for_exit(10s) != 0)
        return std::nullopt;
    std::vector<std::string> lines;
    std::istringstream text(test::read_text_file(folder / "out.txt"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

void BM_XdotoolSearchByName(benchmark::State& state)
{
    auto& desktop = desktop50();
    if (!desktop.cover) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    for (auto _ : state) {
        auto const found = output_lines({ "xdotool", "search", "--name", "^Bench window 0-0$" });
        if (!found || found->size() != 1) {
            state.SkipWithError("xdotool did not find the one window");
            return;
        }
    }
}
BENCHMARK(BM_XdotoolSearchByName)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The agent's listing (each visible window with its title, process and executable) and the filter by title.
void BM_ListWindowsByTitle(benchmark::State& state)
{
    auto& desktop = desktop50();
    if (!desktop.cover) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto const windows = desktop.windows->visible_windows();
        listed = windows.size();
        auto const found = std::ranges::count_if(
            windows, [](rpa::desktop::WindowInfo const& info) { return info.title == "Bench window 0-0"; });
        if (found != 1 || listed < 50) {
            state.SkipWithError("the listing did not find the one window among 50");
            return;
        }
    }
    state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_ListWindowsByTitle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// wmctrl -l: every managed window with its desktop, machine and title; the title is the line's end.
void BM_WmctrlListByTitle(benchmark::State& state)
{
    auto& desktop = desktop50();
    if (!desktop.cover) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    if (!std::filesystem::exists("/usr/bin/wmctrl")) {
        state.SkipWithError("no wmctrl");
        return;
    }
    std::size_t listed = 0;
    for (auto _ : state) {
        auto const lines = output_lines({ "wmctrl", "-l" });
        if (!lines) {
            state.SkipWithError("wmctrl failed");
            return;
        }
        listed = lines->size();
        auto const found = std::ranges::count_if(
            *lines, [](std::string const& line) { return line.ends_with(" Bench window 0-0"); });
        if (found != 1 || listed < 50) {
            state.SkipWithError("wmctrl did not list the one window among 50");
            return;
        }
    }
    state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_WmctrlListByTitle)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
