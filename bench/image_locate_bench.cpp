// One pass of imgLocate with three needles over two monitors of 1920x1080, at 100 % and 150 %, end to end through
// the host call as a script makes it: the arguments read, the needles looked up among the execution's images and
// decoded from PNG, resized for the 150 % monitor, both monitors captured, gray-free colour haystacks built,
// six correlations, the overlaps removed, the answer picked and every log line written (to a log file in a
// temporary folder). Two screens: the in-memory fake (the search alone) and a private Xvfb of 3840x1080 split
// into two monitors by the monitor holder (both at 100 %, as X11 scales all monitors alike), with a window of noise
// covering it (captures through MIT-SHM). Each iteration is timed on its own; the counters give the median and the 99th
// percentile, and the resident memory after the passes and once the execution has ended (its end gives the searches'
// memory back). The sizes: one monitor of 1280x720, 1920x1080 or 3840x2160 on the fake screen with 1 or 30 needles,
// each pass beside the bare matching of the same needles (the correlations alone, in kept memory), to show what the
// pass adds to the matching.
// Run: build/<dir>/bench/image_locate_bench [--benchmark_filter=...]
#include <algorithm>
#include <chrono>
#include <cstdlib>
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
#include "platform/linux/x11_screen.h"
#include "resident_memory.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/image/matching.h"
#include "rpa/image/screen.h"
#include "support/fake_screen.h"
#include "support/png_writer.h"
#include "support/private_x_server.h"
#include "support/temp_app_folders.h"
#include "support/test_images.h"

// Last: Xlib's macros would break the declarations above.
#include "support/x11_image_window.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using rpa::matching::Image;

// What both screens show: noise over the whole 3840x1080, in which the needles are cut-outs of monitor 0.
Image const& background()
{
    static Image const image = test_images::noise({ 3840, 1080 }, 1);
    return image;
}

struct NeedleSpec {
    char const* name;
    test_images::At at;
    test_images::Size size;
};
constexpr NeedleSpec needles[] = {
    { "button", { 300, 200 }, { 64, 48 } },
    { "label", { 1200, 700 }, { 100, 30 } },
    { "icon", { 1700, 100 }, { 32, 32 } },
};

std::string png_of(Image const& image)
{
    auto const bytes = test_png::encode(test_png::Png(
        static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), 8, 2, image.samples));
    return std::string(bytes.begin(), bytes.end());
}

std::vector<platform::MonitorInfo> two_monitors()
{
    return { { { 0, 0, 1920, 1080 }, { 0, 0, 1920, 1080 }, true, 96, 96 },
        { { 1920, 0, 1920, 1080 }, { 1920, 0, 1920, 1080 }, false, 144, 144 } };
}

void time_passes(benchmark::State& state, std::shared_ptr<platform::Screen> screen)
{
    test::TempAppFolders folders;
    logs::reset_log_state_for_tests();
    log_upload::init_log_dir(folders);

    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    parts.screen = std::move(screen);
    auto context = std::make_shared<rpa::RpaContext>(std::move(parts));
    {
        auto images = context->images().lock();
        for (auto const& needle : needles)
            images->images[needle.name]["1"] = png_of(test_images::cut(background(), needle.at, needle.size));
    }
    rpa::api::ExecutionDispatcher dispatcher(app::host_operation_groups(nullptr));
    // Found on monitor 0; the search stops after its first pass and answers the first place in row order.
    std::string const arguments = R"([["button", "label", "icon"], {"returnIndex": 0, "timeout": 0}])";
    std::string const expected = R"({"value":{"centerX":1716,"centerY":116,)";

    std::vector<double> milliseconds;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        std::string const reply = rpa::api::host_call(dispatcher, *context, "imgLocate", arguments, nullptr);
        milliseconds.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!reply.starts_with(expected)) {
            state.SkipWithError(("unexpected answer: " + reply).c_str());
            break;
        }
    }
    if (milliseconds.empty())
        return;
    std::ranges::sort(milliseconds);
    state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
    state.counters["p99_ms"] = milliseconds[milliseconds.size() * 99 / 100];
    state.counters["threads"] = std::thread::hardware_concurrency();
    state.counters["rss_mib"] = bench::resident_bytes() / (1024 * 1024);
    dispatcher.end_execution(*context);
    state.counters["rss_mib_ended"] = bench::resident_bytes() / (1024 * 1024);
    logs::reset_log_state_for_tests();
}

void FakeScreenPass(benchmark::State& state)
{
    auto screen = std::make_shared<test::FakeScreen>(two_monitors());
    std::vector<std::uint8_t> bgra;
    bgra.reserve(background().samples.size() / 3 * 4);
    for (std::size_t at = 0; at < background().samples.size(); at += 3)
        bgra.insert(
            bgra.end(), { background().samples[at + 2], background().samples[at + 1], background().samples[at], 255 });
    screen->paste(0, 0, 3840, bgra);
    time_passes(state, std::move(screen));
}

std::vector<std::uint8_t> bgra_of(Image const& image)
{
    std::vector<std::uint8_t> bgra;
    bgra.reserve(image.samples.size() / 3 * 4);
    for (std::size_t at = 0; at < image.samples.size(); at += 3)
        bgra.insert(bgra.end(), { image.samples[at + 2], image.samples[at + 1], image.samples[at], 255 });
    return bgra;
}

// One monitor of width x height at 100 % showing noise, searched for `count` cut-outs of it, each of its own size
// (a pass of timeout 0 that finds them all and answers the first), and the bare matching of the same cut-outs.
void SizedPass(benchmark::State& state)
{
    auto const width = static_cast<std::uint64_t>(state.range(0));
    auto const height = static_cast<std::uint64_t>(state.range(1));
    auto const count = static_cast<std::size_t>(state.range(2));
    Image const screen_image = test_images::noise({ width, height }, 7);
    std::vector<Image> cut_outs;
    for (std::size_t index = 0; index < count; ++index) {
        // Each of its own size, as the needles of a script are.
        test_images::Size const size { 32 + index * 5, 24 + index * 3 };
        test_images::At const at { (index * 397 + 50) % (width - 200), (index * 211 + 30) % (height - 140) };
        cut_outs.push_back(test_images::cut(screen_image, at, size));
    }

    test::TempAppFolders folders;
    logs::reset_log_state_for_tests();
    log_upload::init_log_dir(folders);
    auto screen = std::make_shared<test::FakeScreen>(std::vector<platform::MonitorInfo> {
        { { 0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height) },
            { 0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height) }, true, 96, 96 } });
    screen->paste(0, 0, static_cast<std::int32_t>(width), bgra_of(screen_image));
    rpa::RpaContext::Parts parts;
    parts.execution_id = "bench";
    parts.screen = std::move(screen);
    auto context = std::make_shared<rpa::RpaContext>(std::move(parts));
    Json names = Json::array();
    {
        auto images = context->images().lock();
        for (std::size_t index = 0; index < count; ++index) {
            std::string const name = fmt::format("needle{}", index);
            images->images[name]["1"] = png_of(cut_outs[index]);
            names.push_back(name);
        }
    }
    rpa::api::ExecutionDispatcher dispatcher(app::host_operation_groups(nullptr));
    std::string const arguments = json::dump(Json::array({ names, { { "returnIndex", 0 }, { "timeout", 0 } } }));

    std::vector<Image const*> needle_images;
    for (auto const& image : cut_outs)
        needle_images.push_back(&image);
    rpa::matching::Workspace workspace;
    rpa::matching::HaystackMemory kept;

    std::vector<double> pass_ms;
    std::vector<double> bare_ms;
    for (auto _ : state) {
        auto const start = std::chrono::steady_clock::now();
        std::string const reply = rpa::api::host_call(dispatcher, *context, "imgLocate", arguments, nullptr);
        pass_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!reply.starts_with(R"({"value":{"centerX":)")) {
            state.SkipWithError(("unexpected answer: " + reply).c_str());
            break;
        }

        Image copy { std::move(kept.samples), width, height, 3 };
        copy.samples.assign(screen_image.samples.begin(), screen_image.samples.end());
        auto const bare_start = std::chrono::steady_clock::now();
        {
            rpa::matching::Haystack haystack(std::move(copy), std::move(kept.tables));
            auto correlations = rpa::matching::cross_correlate_each(haystack, needle_images, workspace);
            bare_ms.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - bare_start).count());
            for (auto& correlation : correlations) {
                if (!correlation.map) {
                    state.SkipWithError("a bare correlation failed");
                    break;
                }
                workspace.recycle(std::move(*correlation.map));
            }
            kept = std::move(haystack).release();
        }
    }
    if (pass_ms.empty() || bare_ms.size() != pass_ms.size())
        return;
    std::ranges::sort(pass_ms);
    std::ranges::sort(bare_ms);
    state.counters["median_ms"] = pass_ms[pass_ms.size() / 2];
    state.counters["bare_ms"] = bare_ms[bare_ms.size() / 2];
    state.counters["pass_per_bare"] = pass_ms[pass_ms.size() / 2] / bare_ms[bare_ms.size() / 2];
    dispatcher.end_execution(*context);
    logs::reset_log_state_for_tests();
}

void XvfbPass(benchmark::State& state)
{
    test::PrivateXServer server("3840x1080x24");
    auto const number = server.number();
    if (!number) {
        state.SkipWithError("Xvfb did not start");
        return;
    }
    setenv("DISPLAY", number->c_str(), 1);
    auto screen = platform::linux::X11Screen::open();
    Display* display = XOpenDisplay(nullptr);
    if (!screen || display == nullptr) {
        state.SkipWithError("no connection to Xvfb");
        return;
    }
    bool ready = false;
    auto holder = test::hold_monitors(
        LARKSPIRE_MONITOR_HOLDER, **screen, { "*1920/508x1080/286+0+0", "1920/338x1080/190+1920+0" }, ready);
    {
        test::ImageWindow const shown(display, 0, 0, background());
        auto monitors = (*screen)->monitors();
        // Both at 100 %: an X11 desktop scales every monitor alike, and this one sets no Xft.dpi.
        auto expected = two_monitors();
        expected[1].dpi_x = expected[1].dpi_y = 96;
        if (!ready || !monitors || *monitors != expected) {
            state.SkipWithError("the monitors are not 1920x1080 at 96 DPI");
        } else {
            test::wait_until(
                [&] {
                    auto pixel = rpa::screen::capture_area(**screen, { 3839, 1079, 1, 1 });
                    return pixel && (*pixel)->pixels[0] == background().samples.back(); // Blue of the last pixel.
                },
                5s);
            time_passes(state, std::shared_ptr<platform::Screen>(std::move(*screen)));
        }
    }
    XCloseDisplay(display);
}

} // namespace
} // namespace larkspire

BENCHMARK(larkspire::FakeScreenPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(larkspire::XvfbPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);
BENCHMARK(larkspire::SizedPass)
    ->Args({ 1280, 720, 1 })
    ->Args({ 1920, 1080, 1 })
    ->Args({ 3840, 2160, 1 })
    ->Args({ 1920, 1080, 30 })
    ->Args({ 3840, 2160, 30 })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(15);
BENCHMARK_MAIN();
