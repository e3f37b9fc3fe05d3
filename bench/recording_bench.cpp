// The screen recording beside what a user would run instead, on a private 1920x1080 Xvfb: CPU seconds per
// recorded minute of a changing screen and of a static one, for the agent's recorder and for ffmpeg's x11grab
// with libx264 (ultrafast, zero latency) at the same size, frame rate and bit rate; and the OpenH264 encoding
// alone on captured frames. Then the screenshot encoder: bytes and milliseconds of a keyframe and a delta for a
// 1080p screen with 1 % and 10 % changed, beside a PNG at the usual compression level.
//
//     scripts/with-test-session build/dev/bench/recording_bench [seconds per recording, default 10] [runs, default 3]
//
// The recorder runs at a fixed 10 frames per second here (no CPU source), as ffmpeg does, so that a busy
// machine does not lower its rate.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <spawn.h>
#include <spng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/x11_screen.h"
#include "rpa/media/recording.h"
#include "rpa/media/screenshot_encoding.h"
#include "rpa/media/video_encoder.h"
#include "support/private_x_server.h"

#include <X11/Xlib.h> // Last: Xlib's macros.
#include <X11/Xutil.h>

extern char** environ;

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using rpa::screen::Capture;

constexpr int width = 1920;
constexpr int height = 1080;

// A desktop-like picture: a wallpaper (a gradient with a photograph's grain), windows with title bars and lines
// of "text".
std::vector<std::uint32_t> desktop(std::uint32_t seed)
{
    std::vector<std::uint32_t> pixels(std::size_t { width } * height);
    std::mt19937 random(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint32_t const grain = random() % 7;
            pixels[std::size_t(y) * width + x]
                = ((40 + x / 12 + grain) << 16) | ((60 + y / 8 + grain) << 8) | (120 + grain);
        }
    }
    auto fill = [&](int x, int y, int w, int h, std::uint32_t colour) {
        for (int row = std::max(y, 0); row < std::min(y + h, height); ++row)
            std::fill_n(&pixels[std::size_t(row) * width + std::max(x, 0)],
                std::max(0, std::min(x + w, width) - std::max(x, 0)), colour);
    };
    for (int window = 0; window < 6; ++window) {
        int const x = int(random() % 1400);
        int const y = int(random() % 700);
        int const w = 400 + int(random() % 500);
        int const h = 250 + int(random() % 300);
        fill(x, y, w, h, 0xffffff);
        fill(x, y, w, 28, 0x2b5797 + (random() % 64));
        for (int line = y + 40; line < y + h - 14; line += 18)
            fill(x + 12, line, int(random() % std::max(w - 24, 1)), 9, 0x303030 + (random() % 32) * 0x010101);
    }
    return pixels;
}

// Draws on the X screen: the desktop, and while `changing`, boxes that move and a "text" block retyped, 20 times
// a second, as a user's screen changes.
class Animator {
public:
    Animator()
        : m_display(XOpenDisplay(nullptr))
    {
        if (m_display == nullptr)
            throw std::runtime_error("no display");
        auto const background = desktop(1);
        Window const root = DefaultRootWindow(m_display);
        XImage* image = XCreateImage(m_display, DefaultVisual(m_display, 0), DefaultDepth(m_display, 0), ZPixmap, 0,
            static_cast<char*>(std::malloc(background.size() * 4)), width, height, 32, 0);
        std::memcpy(image->data, background.data(), background.size() * 4);
        m_pixmap = XCreatePixmap(m_display, root, width, height, DefaultDepth(m_display, 0));
        m_gc = XCreateGC(m_display, m_pixmap, 0, nullptr);
        XPutImage(m_display, m_pixmap, m_gc, image, 0, 0, 0, 0, width, height);
        XDestroyImage(image);
        XSetWindowAttributes attributes {};
        attributes.override_redirect = True;
        attributes.background_pixmap = m_pixmap;
        m_window = XCreateWindow(m_display, root, 0, 0, width, height, 0, CopyFromParent, InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixmap, &attributes);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~Animator()
    {
        m_thread = {};
        XCloseDisplay(m_display);
    }
    void set_changing(bool changing)
    {
        m_changing = changing;
        std::this_thread::sleep_for(200ms); // The last step drawn.
    }

private:
    void run(std::stop_token stop)
    {
        std::mt19937 random(7);
        int step = 0;
        while (!stop.stop_requested()) {
            std::this_thread::sleep_for(50ms);
            if (!m_changing)
                continue;
            ++step;
            XClearWindow(m_display, m_window);
            for (int box = 0; box < 4; ++box) {
                XSetForeground(m_display, m_gc, 0x204080u * (box + 1) + step);
                XFillRectangle(m_display, m_window, m_gc, (step * (13 + 7 * box) + 300 * box) % (width - 200),
                    (step * (5 + 3 * box) + 200 * box) % (height - 150), 200, 150);
            }
            for (int line = 0; line < 12; ++line) {
                XSetForeground(m_display, m_gc, 0x303030);
                XFillRectangle(m_display, m_window, m_gc, 1000, 600 + 18 * line, int(random() % 700), 9);
            }
            XSync(m_display, False);
        }
    }

    Display* m_display;
    Pixmap m_pixmap = 0;
    GC m_gc = nullptr;
    Window m_window = 0;
    std::atomic<bool> m_changing { false };
    std::jthread m_thread;
};

// CPU seconds of each thread of this process whose name starts with `prefix`, by thread id.
std::map<std::string, double> thread_cpu_seconds(std::string_view prefix)
{
    std::map<std::string, double> threads;
    std::error_code error;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (!name.starts_with(prefix))
            continue;
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        if (text.rfind(')') == std::string::npos)
            continue; // It ended meanwhile.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        threads[task.path().filename().string()]
            = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return threads;
}

class DiscardingBackend final : public rpa::ExecutionBackend {
public:
    void send_message(std::string, Json) override { }
    rpa::BackendResult request(
        std::string_view, std::string_view, std::optional<std::chrono::milliseconds>, std::stop_token) override
    {
        return rpa::BackendResponse { 200, {}, {} };
    }
    rpa::BackendResult request_with_body(
        std::string_view, std::string_view, rpa::RequestBody, std::optional<std::chrono::milliseconds>) override
    {
        return rpa::BackendResponse { 200, {}, {} };
    }
};

// Counts the captures of the screen it hands on to.
class CountingScreen final : public platform::Screen {
public:
    explicit CountingScreen(std::shared_ptr<platform::Screen> screen)
        : m_screen(std::move(screen))
    {
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override { return m_screen->monitors(); }
    Result<Box> virtual_screen() override { return m_screen->virtual_screen(); }
    Result<std::unique_ptr<platform::CaptureExclusion>> exclude_windows() override
    {
        return m_screen->exclude_windows();
    }
    Result<std::chrono::steady_clock::time_point> capture(
        Box area, std::span<platform::WindowId const> leave_out, std::span<std::uint8_t> bgra) override
    {
        ++captures;
        return m_screen->capture(area, leave_out, bgra);
    }
    std::atomic<int> captures { 0 };

private:
    std::shared_ptr<platform::Screen> m_screen;
};

struct AgentRun {
    double cpu = 0;
    int captures = 0;
    double cpu_at_stop = 0; // What an earlier version of this benchmark counted.
};

// CPU seconds of the recorder's two threads over `duration`, and the frames it captured.
AgentRun agent_recording(std::shared_ptr<platform::Screen> real, std::chrono::seconds duration)
{
    auto screen = std::make_shared<CountingScreen>(std::move(real));
    rpa::upload::UploadQueues uploads;
    rpa::video::RecordingEnvironment environment;
    environment.screen = screen;
    environment.uploads = &uploads;
    rpa::video::Recorder recorder(environment);
    auto stop = std::make_shared<rpa::StopSignal>();
    auto started = std::make_shared<rpa::StartSignal>();
    if (!recorder.start("bench", std::make_shared<DiscardingBackend>(), stop, started) || !started->wait_for(10s))
        throw std::runtime_error("the recording did not start");
    std::this_thread::sleep_for(duration);
    double at_stop = 0;
    for (auto const& [thread, seconds] : thread_cpu_seconds("rpa video"))
        at_stop += seconds;
    stop->stop();
    // The recording's end (the last frames, the MP4 file) is part of its cost: the threads are read until they
    // are gone, each at the last value seen.
    std::map<std::string, double> seen;
    for (;;) {
        auto const now = thread_cpu_seconds("rpa video");
        if (now.empty())
            break;
        for (auto const& [thread, seconds] : now)
            seen[thread] = seconds;
        std::this_thread::sleep_for(1ms);
    }
    AgentRun run { 0, screen->captures.load(), at_stop };
    for (auto const& [thread, seconds] : seen)
        run.cpu += seconds;
    return run;
}

// CPU seconds (user and system, all its threads) of ffmpeg recording the display for `duration`, and the frames
// of its file.
AgentRun ffmpeg_recording(std::string const& display, std::chrono::seconds duration)
{
    std::string const seconds = std::to_string(duration.count());
    std::string const out = (std::filesystem::temp_directory_path() / "larkspire-recording-bench.mp4").string();
    std::vector<std::string> args { "ffmpeg", "-v", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
        "10", "-video_size", fmt::format("{}x{}", width, height), "-i", display, "-t", seconds, "-c:v", "libx264",
        "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "6M", "-maxrate", "6M", "-bufsize", "6M", "-f", "mp4",
        out };
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("ffmpeg did not start");
    int status = 0;
    rusage usage {};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("ffmpeg failed");
    // Its frames, for the check that it recorded what the agent did.
    std::string const count = (std::filesystem::temp_directory_path() / "larkspire-recording-bench.txt").string();
    std::string const probe = fmt::format("ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                          "stream=nb_read_packets -of csv=p=0 '{}' > '{}'",
        out, count);
    int frames = 0;
    if (std::system(probe.c_str()) == 0)
        std::ifstream(count) >> frames;
    std::filesystem::remove(out);
    std::filesystem::remove(count);
    return { static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
        frames };
}

template <typename F> double median_ms(int runs, F&& body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto const start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

std::shared_ptr<Capture const> capture_of(std::vector<std::uint32_t> const& pixels)
{
    auto capture = std::make_shared<Capture>();
    capture->width = width;
    capture->height = height;
    capture->pixels.resize(pixels.size() * 4);
    std::memcpy(capture->pixels.data(), pixels.data(), capture->pixels.size());
    return capture;
}

// libspng at zlib's usual level (6), as an ordinary PNG writer does.
std::size_t plain_png(Capture const& capture)
{
    std::vector<std::uint8_t> rgb(capture.width * capture.height * 3);
    for (std::size_t i = 0; i < capture.width * capture.height; ++i) {
        rgb[3 * i] = capture.pixels[4 * i + 2];
        rgb[3 * i + 1] = capture.pixels[4 * i + 1];
        rgb[3 * i + 2] = capture.pixels[4 * i];
    }
    spng_ctx* context = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(context, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr header { static_cast<std::uint32_t>(capture.width), static_cast<std::uint32_t>(capture.height), 8,
        SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0 };
    spng_set_ihdr(context, &header);
    spng_encode_image(context, rgb.data(), rgb.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    std::size_t length = 0;
    int error = 0;
    void* buffer = spng_get_png_buffer(context, &length, &error);
    std::free(buffer);
    spng_ctx_free(context);
    return length;
}

void screenshot_table()
{
    auto const base = desktop(3);
    fmt::print("\nScreenshot encoder, 1920x1080 (median of 5)\n");
    fmt::print("{:<14} {:>16} {:>16} {:>18} {:>18}\n", "changed", "keyframe bytes", "keyframe ms", "delta bytes",
        "delta ms (+PNG)");
    for (double const part : { 0.01, 0.10 }) {
        auto changed = base;
        // A block of the screen redrawn with other "text", about `part` of its pixels.
        int const side_w = part < 0.05 ? 144 : 576;
        int const side_h = part < 0.05 ? 144 : 360;
        auto const other = desktop(11);
        for (int y = 200; y < 200 + side_h; ++y) {
            for (int x = 300; x < 300 + side_w; ++x)
                changed[std::size_t(y) * width + x] = other[std::size_t(y) * width + x] ^ 0x404040;
        }
        auto const key = capture_of(base);
        auto const next = capture_of(changed);
        std::size_t key_bytes = 0;
        double const key_ms = median_ms(5, [&] { key_bytes = rpa::upload::encode_png(*key)->size(); });
        std::size_t delta_bytes = 0;
        bool delta = false;
        double const delta_ms = median_ms(5, [&] {
            rpa::upload::KeyframeState state;
            state.execution_id = "e";
            state.keyframe_id = "k";
            state.keyframe = key;
            auto encoded = rpa::upload::encode_screenshot(state, { "e", "d", "t", next });
            delta_bytes = encoded->body.size();
            delta = encoded->delta;
        });
        double const delta_only_ms = median_ms(5, [&] { (void)rpa::upload::delta_blob(*key, *next); });
        fmt::print("{:<14} {:>16} {:>16.1f} {:>18} {:>18.1f}{}\n", fmt::format("{:.0f} %", part * 100), key_bytes,
            key_ms, delta_bytes, delta_ms, delta ? "" : " (sent as keyframe)");
        fmt::print("{:<14} {:>16} {:>16} {:>18} {:>18.1f}\n", "", "", "", "(delta pass alone)", delta_only_ms);
        std::size_t plain_bytes = 0;
        double const plain_ms = median_ms(5, [&] { plain_bytes = plain_png(*next); });
        fmt::print("{:<14} {:>16} {:>16.1f}   (a PNG at level 6 of the changed frame)\n", "", plain_bytes, plain_ms);
    }
}

int run(std::chrono::seconds duration, int rounds)
{
    auto display = test::PrivateDisplay::start(fmt::format("{}x{}x24", width, height));
    if (!display) {
        fmt::print(stderr, "{}\n", display.error().message);
        return 1;
    }
    auto opened = platform::linux::X11Screen::open();
    if (!opened) {
        fmt::print(stderr, "{}\n", opened.error().message);
        return 1;
    }
    std::shared_ptr<platform::Screen> screen = std::move(*opened);
    Animator animator;
    double const per_minute = 60.0 / static_cast<double>(duration.count());

    fmt::print("Recording 1920x1080 at 10 frames per second, 6 Mbit/s, {} s each; CPU seconds per recorded minute, "
               "median of {} runs each, the agent's and ffmpeg's alternating\n",
        duration.count(), rounds);
    fmt::print("{:<44} {:>12} {:>12}\n", "", "changing", "static");
    std::vector<double> agent_cpu[2], ffmpeg_cpu[2];
    std::vector<double> agent_frames[2], ffmpeg_frames[2], agent_at_stop[2];
    for (int round = 0; round < rounds; ++round) {
        for (int changing = 1; changing >= 0; --changing) {
            animator.set_changing(changing == 1);
            AgentRun const agent = agent_recording(screen, duration);
            AgentRun const ffmpeg = ffmpeg_recording(display.value()->name(), duration);
            agent_cpu[changing].push_back(agent.cpu * per_minute);
            agent_at_stop[changing].push_back(agent.cpu_at_stop * per_minute);
            ffmpeg_cpu[changing].push_back(ffmpeg.cpu * per_minute);
            agent_frames[changing].push_back(agent.captures);
            ffmpeg_frames[changing].push_back(ffmpeg.captures);
        }
    }
    animator.set_changing(false);
    auto const median = [](std::vector<double> values) {
        std::ranges::sort(values);
        return values[values.size() / 2];
    };
    fmt::print("{:<44} {:>12.2f} {:>12.2f}   ({:.0f} and {:.0f} captures of {} at 10 per second)\n",
        "agent (capture, conversion, OpenH264, MP4)", median(agent_cpu[1]), median(agent_cpu[0]),
        median(agent_frames[1]), median(agent_frames[0]), duration.count() * 10);
    fmt::print(
        "{:<44} {:>12.2f} {:>12.2f}\n", "  of it before the stop", median(agent_at_stop[1]), median(agent_at_stop[0]));
    fmt::print("{:<44} {:>12.2f} {:>12.2f}   ({:.0f} and {:.0f} frames in its files)\n",
        "ffmpeg x11grab, libx264 ultrafast zerolatency", median(ffmpeg_cpu[1]), median(ffmpeg_cpu[0]),
        median(ffmpeg_frames[1]), median(ffmpeg_frames[0]));
    // Both must have taken the same frames: at least 90 % of 10 a second.
    double const expected = static_cast<double>(duration.count()) * 10;
    for (auto const* frames : { &agent_frames[0], &agent_frames[1], &ffmpeg_frames[0], &ffmpeg_frames[1] }) {
        if (median(*frames) < expected * 0.9) {
            fmt::print(stderr, "recording_bench: a recorder took {:.0f} frames of {:.0f}\n", median(*frames), expected);
            return 1;
        }
    }

    // The OpenH264 encoding alone, on 100 frames of the changing screen captured 100 ms apart.
    animator.set_changing(true);
    std::vector<std::shared_ptr<Capture const>> frames;
    for (int i = 0; i < 100; ++i) {
        if (auto frame = rpa::screen::capture_area(*screen, { 0, 0, width, height }))
            frames.push_back(*frame);
        std::this_thread::sleep_for(100ms);
    }
    animator.set_changing(false);
    rpa::video::FrameSize const size { width, height };
    std::vector<std::vector<std::uint8_t>> pictures;
    auto const convert_start = std::chrono::steady_clock::now();
    for (auto const& frame : frames)
        pictures.push_back(rpa::video::to_i420(*frame, size));
    double const convert_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - convert_start).count();
    auto encoder = rpa::video::H264Encoder::create();
    auto const encode_start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < pictures.size(); ++i)
        (void)(*encoder)->encode(pictures[i], size, std::chrono::milliseconds(100 * i));
    double const encode_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - encode_start).count();
    double const frames_per_minute = 600;
    fmt::print("{:<44} {:>12.2f}\n", "OpenH264 encoding alone (changing frames)",
        encode_s / static_cast<double>(frames.size()) * frames_per_minute);
    fmt::print("{:<44} {:>12.2f}\n", "scaling and I420 conversion alone",
        convert_s / static_cast<double>(frames.size()) * frames_per_minute);

    // What a static screen costs: each tick's capture of the whole screen into a buffer of its own.
    double const capture_ms = median_ms(21, [&] { (void)rpa::screen::capture_area(*screen, { 0, 0, width, height }); });
    fmt::print(
        "{:<44} {:>12.2f}\n", "capturing alone (rpa::screen::capture_area)", capture_ms / 1000 * frames_per_minute);

    screenshot_table();
    return 0;
}

} // namespace
} // namespace larkspire

int main(int argc, char** argv)
{
    int const seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    int const rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    try {
        return larkspire::run(std::chrono::seconds(std::max(seconds, 2)), std::max(rounds, 1));
    } catch (std::exception const& error) {
        std::fprintf(stderr, "recording_bench: %s\n", error.what());
        return 1;
    }
}
