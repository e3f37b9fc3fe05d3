// One check of the window cover (what the "Covering window checks" line adds up) with 50 windows open on a private
// Xvfb managed by openbox, the target application's window in front and a window kept on top by another
// application elsewhere; beside it `xdotool search --name` over the same windows as a reference.
#include <benchmark/benchmark.h>

#include <memory>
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
BENCHMARK(BM_UncoverCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_XdotoolSearchByName(benchmark::State& state)
{
    auto& desktop = desktop50();
    if (!desktop.cover) {
        state.SkipWithError("no Xvfb with openbox");
        return;
    }
    for (auto _ : state) {
        test::SpawnOptions options;
        options.program = "/usr/bin/xdotool";
        options.argv = { "xdotool", "search", "--name", "Bench window 0-0" };
        options.standard_output = "/dev/null";
        test::SpawnedProcess process(options);
        benchmark::DoNotOptimize(process.wait_for_exit(10s));
    }
}
BENCHMARK(BM_XdotoolSearchByName)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
