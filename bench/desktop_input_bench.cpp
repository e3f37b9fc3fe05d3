// Input on a private Xvfb, received by a test client window: characters per second that `write` types (from the
// first XTest event sent to the last key release received, without the rest after typing), how fast a long text
// goes out, and the latency from one XTest event to its arrival at the window.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/unicode.h"
#include "platform/linux/x11_input.h"
#include "support/private_x_server.h"

#include "support/x11_event_recorder.h" // Last: Xlib's macros.

namespace larkspire {
namespace {

using namespace std::chrono_literals;

struct Desk {
    Desk()
    {
        auto started = test::PrivateDisplay::start("1280x1024x24");
        if (!started) {
            std::fprintf(stderr, "%s\n", started.error().message.c_str());
            std::abort();
        }
        display = std::move(*started);
        input = std::move(*platform::linux::X11Input::open(std::make_shared<platform::linux::InjectionLedger>()));
        window = std::make_unique<test::EventRecorder>(0, 0, 600, 400);
    }
    std::unique_ptr<test::PrivateDisplay> display;
    std::unique_ptr<platform::linux::X11Input> input;
    std::unique_ptr<test::EventRecorder> window;
};

Desk& desk()
{
    static Desk instance;
    return instance;
}

std::vector<platform::TextStroke> strokes_of(std::string_view text)
{
    std::vector<platform::TextStroke> strokes;
    for (char16_t unit : to_utf16(text)) {
        bool const return_key = unit == u'\n';
        strokes.push_back({ unit, return_key, platform::Press::Down });
        strokes.push_back({ unit, return_key, platform::Press::Up });
    }
    return strokes;
}

// A text of the layout's keys (some with shift) and of characters that need a spare keycode.
void BM_WriteCharactersPerSecond(benchmark::State& state, std::string text)
{
    Desk& d = desk();
    auto const strokes = strokes_of(text);
    std::size_t const characters = scalar_count(text); // X11 types a code point as one key.
    double total_seconds = 0;
    for (auto _ : state) {
        d.window->clear();
        auto const start = std::chrono::steady_clock::now();
        auto const sent = d.input->type_strokes(strokes);
        if (sent.count != strokes.size())
            state.SkipWithError(sent.error.c_str());
        std::size_t const releases = characters;
        bool const arrived = d.window->wait_for(
            [&](auto const& events) {
                std::size_t count = 0;
                for (auto const& event : events)
                    count += event.type == XI_KeyRelease && event.keysym != XK_Shift_L ? 1 : 0;
                return count >= releases;
            },
            30s);
        if (!arrived)
            state.SkipWithError("not every key release arrived");
        auto const events = d.window->events();
        double const seconds = std::chrono::duration<double>(events.back().at - start).count();
        state.SetIterationTime(seconds);
        total_seconds += seconds;
    }
    state.counters["chars_per_s"]
        = benchmark::Counter(static_cast<double>(characters * state.iterations()) / total_seconds);
}
BENCHMARK_CAPTURE(BM_WriteCharactersPerSecond, ascii, std::string(200, 'a') + "The Quick Brown Fox, 123!")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WriteCharactersPerSecond, mixed, "héllo wörld ßüñ ✓ 😀 ok\n" + std::string(100, 'x'))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_XTestEventToArrival(benchmark::State& state)
{
    Desk& d = desk();
    int x = 100;
    for (auto _ : state) {
        x = x == 100 ? 200 : 100;
        d.window->clear();
        auto const start = std::chrono::steady_clock::now();
        (void)d.input->move_mouse({ x, 100 });
        bool const arrived = d.window->wait_for(
            [&](auto const& events) {
                return !events.empty() && events.back().type == XI_Motion && events.back().x == x;
            },
            5s);
        if (!arrived)
            state.SkipWithError("the motion did not arrive");
        state.SetIterationTime(std::chrono::duration<double>(d.window->events().back().at - start).count());
    }
}
BENCHMARK(BM_XTestEventToArrival)->UseManualTime()->Unit(benchmark::kMicrosecond);

// How fast a long text goes out: the call alone, which ends when the server has taken every event (the window
// above receives them at its own pace).
void BM_WriteSendCharactersPerSecond(benchmark::State& state)
{
    Desk& d = desk();
    std::string text;
    for (int i = 0; i < 3000; ++i)
        text += static_cast<char>((i % 7 == 0 ? 'A' : 'a') + i % 26);
    auto const strokes = strokes_of(text);
    double total_seconds = 0;
    for (auto _ : state) {
        d.window->clear();
        auto const start = std::chrono::steady_clock::now();
        auto const sent = d.input->type_strokes(strokes);
        double const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total_seconds += seconds;
        if (sent.count != strokes.size())
            state.SkipWithError(sent.error.c_str());
        // Untimed: the window takes the events, so that they don't pile up behind the next iteration.
        bool const arrived = d.window->wait_for(
            [&](auto const& events) {
                return std::ranges::count(events, XI_KeyRelease, &test::RecordedEvent::type)
                    >= static_cast<std::ptrdiff_t>(text.size());
            },
            60s);
        if (!arrived)
            state.SkipWithError("not every key release arrived");
    }
    state.counters["chars_per_s"]
        = benchmark::Counter(static_cast<double>(text.size() * state.iterations()) / total_seconds);
}
BENCHMARK(BM_WriteSendCharactersPerSecond)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace larkspire

BENCHMARK_MAIN();
