// Recordings of a scripted screen, read back with ffprobe and ffmpeg: the frames written and left out, the box
// that lists the left-out captures, the two encodings at the end, the upload; the frame size, rate and grid rules.
#include "rpa/media/recording.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "platform/linux/proc_cpu_times.h"
#include "rpa/engine/recording_slot.h"
#include "rpa/media/media_oracle.h"
#include "support/scripted_backend.h"
#include "support/temp_folder.h"

namespace larkspire::rpa::video {
namespace {

using namespace std::chrono_literals;

// Each capture takes the next scripted picture (a solid grey level), the last one again once they run out.
class ScriptedScreen final : public platform::Screen {
public:
    ScriptedScreen(Box rect, std::vector<std::uint8_t> levels)
        : m_rect(rect)
        , m_levels(std::move(levels))
    {
    }
    Result<std::vector<platform::MonitorInfo>> monitors() override
    {
        return std::vector { platform::MonitorInfo { m_rect, m_rect, true, 96, 96 } };
    }
    Result<Box> virtual_screen() override { return m_rect; }
    Result<std::unique_ptr<platform::CaptureExclusion>> exclude_windows() override { return error_text("none"); }
    Result<std::chrono::steady_clock::time_point> capture(
        Box, std::span<platform::WindowId const>, std::span<std::uint8_t> bgra) override
    {
        std::lock_guard lock(m_mutex);
        std::uint8_t const level = m_levels[std::min(m_captures.size(), m_levels.size() - 1)];
        std::ranges::fill(bgra, level);
        auto const now = std::chrono::steady_clock::now();
        m_captures.push_back({ now, level });
        m_changed.notify_all();
        return now;
    }
    bool wait_for(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 20s, [&] { return m_captures.size() >= count; });
    }
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> captures()
    {
        std::lock_guard lock(m_mutex);
        return m_captures;
    }

private:
    Box const m_rect;
    std::vector<std::uint8_t> const m_levels;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::uint8_t>> m_captures;
};

std::uint32_t be32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

std::int64_t ticks(std::chrono::nanoseconds time)
{
    return static_cast<std::int64_t>(std::floor(90000 * std::chrono::duration<double>(time).count() + 0.5));
}

class RecordingTest : public logs::test::LogTest {
protected:
    RecordingEnvironment environment(std::shared_ptr<platform::Screen> screen)
    {
        RecordingEnvironment environment;
        environment.screen = std::move(screen);
        environment.uploads = &uploads;
        return environment;
    }

    bool logged(std::string const& text)
    {
        auto const all = messages();
        return std::ranges::any_of(all, [&](std::string const& m) { return m.find(text) != std::string::npos; });
    }

    // Records until the screen was captured `count` times, then waits for the upload.
    test::ScriptedBackend::Request record(std::shared_ptr<ScriptedScreen> screen, std::size_t count)
    {
        Recorder recorder(environment(screen));
        auto stop = std::make_shared<StopSignal>();
        auto started = std::make_shared<StartSignal>();
        EXPECT_TRUE(recorder.start("exec-1", backend, stop, started));
        EXPECT_TRUE(started->wait_for(10s));
        EXPECT_TRUE(screen->wait_for(count));
        stop->stop();
        EXPECT_TRUE(backend->wait_for(1));
        return backend->requests().at(0);
    }

    std::shared_ptr<test::ScriptedBackend> backend = std::make_shared<test::ScriptedBackend>();
    upload::UploadQueues uploads;
};

struct Mp4 {
    std::string file; // Without the box.
    std::vector<std::uint32_t> left_out;
};

// The file's top-level boxes must cover it exactly, the program's box last.
Mp4 split(std::string const& body)
{
    std::size_t at = 0;
    std::size_t last = 0;
    while (at < body.size()) {
        std::uint32_t const size = be32(body, at);
        EXPECT_GE(size, 8U) << "a box without its size at " << at;
        if (size < 8)
            break;
        last = at;
        at += size;
    }
    EXPECT_EQ(at, body.size());
    EXPECT_EQ(body.substr(last + 4, 4), "uuid");
    EXPECT_EQ(
        body.substr(last + 8, 16), std::string("\x8f\x1c\x2b\x7a\x4d\x3e\x4a\x69\x9c\x51\x6e\x0d\x2a\x7b\x53\xc4", 16));
    Mp4 mp4 { body.substr(0, last), {} };
    std::uint32_t const count = be32(body, last + 24);
    EXPECT_EQ(be32(body, last), 28 + 4 * count);
    for (std::uint32_t i = 0; i < count; ++i)
        mp4.left_out.push_back(be32(body, last + 28 + 4 * i));
    return mp4;
}

TEST_F(RecordingTest, ChangedFramesAreWrittenAndUnchangedOnesListedInTheBox)
{
    // Two changes, runs of unchanged captures between and at the end.
    std::vector<std::uint8_t> const levels { 20, 20, 20, 120, 120, 220, 220, 220 };
    auto screen = std::make_shared<ScriptedScreen>(Box { 0, 0, 320, 240 }, levels);
    auto const request = record(screen, levels.size());
    auto const captures = screen->captures();
    ASSERT_GE(captures.size(), levels.size());

    EXPECT_EQ(request.content_type, "video/mp4");
    EXPECT_TRUE(request.path.starts_with("computerapp/videocapture/exec-1/1?startedAt=")) << request.path;
    EXPECT_EQ(request.path.find(':'), std::string::npos) << "the start time is percent-encoded";
    Mp4 const mp4 = split(request.body);

    // What the captures give: the written ones, the left-out times, then the two encodings at the end.
    auto const base = captures.front().first;
    std::vector<std::int64_t> expected_pts;
    std::vector<std::uint8_t> expected_levels;
    std::vector<std::uint32_t> expected_left_out;
    std::uint8_t last_level = 0;
    for (std::size_t i = 0; i < captures.size(); ++i) {
        auto const time = captures[i].first - base;
        if (i > 0 && captures[i].second == last_level) {
            expected_left_out.push_back(static_cast<std::uint32_t>(time / 1us));
            continue;
        }
        last_level = captures[i].second;
        expected_pts.push_back(ticks(time));
        expected_levels.push_back(last_level);
    }
    auto const last = captures.back().first - base;
    ASSERT_EQ(expected_left_out.back(), last / 1us);
    expected_left_out.pop_back();
    expected_pts.push_back(ticks(last));
    expected_pts.push_back(ticks(last + 1ms));
    expected_levels.push_back(last_level);
    expected_levels.push_back(last_level);
    EXPECT_EQ(mp4.left_out, expected_left_out);
    EXPECT_TRUE(std::ranges::is_sorted(mp4.left_out));

    test::TempFolder folder;
    auto const path = folder.path() / "recording.mp4";
    test::write_file(path, request.body);
    auto const probed = test::probe(path);
    auto const& packets = probed["packets"];
    ASSERT_EQ(packets.size(), expected_pts.size());
    for (std::size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(packets[i]["pts"].get<std::int64_t>(), expected_pts[i]) << i;
    EXPECT_EQ(probed["streams"][0]["color_range"], "pc");
    EXPECT_EQ(probed["streams"][0]["color_primaries"], "bt709");
    std::string const raw = test::decode_raw(path);
    std::size_t const picture = 320 * 240 * 3 / 2;
    ASSERT_EQ(raw.size(), expected_levels.size() * picture);
    for (std::size_t i = 0; i < expected_levels.size(); ++i) {
        // Grey levels keep their value as luma in full range.
        EXPECT_NEAR(static_cast<std::uint8_t>(raw[i * picture + 1000]), expected_levels[i], 3) << i;
    }
    EXPECT_TRUE(logged(fmt::format("Video capture part 1 for exec-1: {} frames of {} captures, {} left out as "
                                   "unchanged, {} bytes",
        expected_levels.size() - 2, captures.size(), expected_left_out.size(), request.body.size())));
    EXPECT_TRUE(
        logged("Video capture part 1 for exec-1 of area {'left': 0, 'top': 0, 'width': 320, 'height': 240} started"));
}

TEST_F(RecordingTest, AStaticScreenGivesOneFrameAndTheTwoEncodingsAtTheEnd)
{
    auto screen = std::make_shared<ScriptedScreen>(Box { 0, 0, 64, 64 }, std::vector<std::uint8_t> { 77 });
    auto const request = record(screen, 4);
    std::size_t const captured = screen->captures().size();
    Mp4 const mp4 = split(request.body);
    EXPECT_EQ(mp4.left_out.size(), captured - 2);
    test::TempFolder folder;
    test::write_file(folder.path() / "static.mp4", request.body);
    EXPECT_EQ(test::probe(folder.path() / "static.mp4")["packets"].size(), 3U);
}

TEST_F(RecordingTest, TheLongestLengthEndsTheRecordingAndItsFileIsUploaded)
{
    auto screen = std::make_shared<ScriptedScreen>(Box { 0, 0, 64, 64 }, std::vector<std::uint8_t> { 1, 2 });
    auto env = environment(screen);
    env.max_length = 1s;
    Recorder recorder(env);
    auto stop = std::make_shared<StopSignal>();
    auto started = std::make_shared<StartSignal>();
    ASSERT_TRUE(recorder.start("exec-2", backend, stop, started));
    ASSERT_TRUE(backend->wait_for(1));
    EXPECT_TRUE(stop->is_stopped());
    EXPECT_TRUE(logged("Video capture stopped: max duration of 1 seconds reached."));
    EXPECT_EQ(backend->requests()[0].path.substr(0, 33), "computerapp/videocapture/exec-2/1");
}

TEST_F(RecordingTest, ASecondRecordingInTheFirstOnesTailStopsItAndBothFilesAreQueued)
{
    auto screen = std::make_shared<ScriptedScreen>(Box { 0, 0, 64, 64 }, std::vector<std::uint8_t> { 9, 10 });
    Recorder recorder(environment(screen));
    RecordingSlot slot;
    auto first = std::make_shared<StopSignal>();
    auto started = std::make_shared<StartSignal>();
    EXPECT_FALSE(slot.replace(first));
    ASSERT_TRUE(recorder.start("first", backend, first, started));
    ASSERT_TRUE(started->wait_for(10s));
    ASSERT_TRUE(slot.stop_after(first, 1h)); // The tail after the first execution's scripts.
    auto second = std::make_shared<StopSignal>();
    EXPECT_TRUE(slot.replace(second)) << "the first recording was not stopped at once";
    auto second_started = std::make_shared<StartSignal>();
    ASSERT_TRUE(recorder.start("second", backend, second, second_started));
    ASSERT_TRUE(backend->wait_for(1));
    EXPECT_TRUE(backend->requests()[0].path.starts_with("computerapp/videocapture/first/1?"));
    // A recording stopped before its first frame has nothing to upload.
    ASSERT_TRUE(second_started->wait_for(10s));
    second->stop();
    ASSERT_TRUE(backend->wait_for(2));
    EXPECT_TRUE(backend->requests()[1].path.starts_with("computerapp/videocapture/second/1?"));
}

TEST_F(RecordingTest, ARecordingThatCannotStartFailsWithItsText)
{
    struct Case {
        Box rect;
        std::string text;
    };
    for (Case const& c :
        { Case { { 0, 0, 1920, 1 }, "The screen has no size: {'left': 0, 'top': 0, 'width': 1920, 'height': 1}" },
            Case { { 0, 0, 1, 1080 }, "The screen has no size: {'left': 0, 'top': 0, 'width': 1, 'height': 1080}" },
            Case { { 0, 0, -5, 1080 }, "number too small to fit in target type" } }) {
        auto screen = std::make_shared<ScriptedScreen>(c.rect, std::vector<std::uint8_t> { 1 });
        Recorder recorder(environment(screen));
        auto stop = std::make_shared<StopSignal>();
        auto started = std::make_shared<StartSignal>();
        ASSERT_TRUE(recorder.start("exec-3", backend, stop, started));
        ASSERT_TRUE(started->wait_for(10s));
        EXPECT_FALSE(stop->sleep(10s)) << "the failed recording did not end";
        EXPECT_TRUE(logged("Video capture part 1 failed for exec-3: " + c.text));
    }
    EXPECT_TRUE(backend->requests().empty());
}

TEST(FrameSize, LargeScreensAreScaledToAtMost3840By2160WithEvenSides)
{
    struct Case {
        std::int32_t width, height;
        FrameSize size;
    };
    for (Case const c :
        { Case { 1920, 1080, { 1920, 1080 } }, Case { 5120, 1440, { 3840, 1080 } }, Case { 5760, 1080, { 3840, 720 } },
            Case { 3840, 4320, { 2160, 2430 } }, Case { 4096, 2160, { 3840, 2024 } }, Case { 1365, 767, { 1364, 766 } },
            Case { 1080, 1920, { 1080, 1920 } }, Case { 2, 3, { 2, 2 } } }) {
        auto size = frame_size({ 0, 0, c.width, c.height });
        ASSERT_TRUE(size) << c.width << "x" << c.height;
        EXPECT_EQ(*size, c.size) << c.width << "x" << c.height;
    }
}

TEST(FrameRate, FollowsTheCpuLoad)
{
    for (auto const& [load, rate] : std::vector<std::pair<double, std::uint32_t>> {
             { 0, 10 }, { 60, 10 }, { 65, 9 }, { 67.5, 9 }, { 75, 7 }, { 85, 5 }, { 90, 4 }, { 100, 4 } })
        EXPECT_EQ(frame_rate_for_load(load), rate) << load;
}

TEST(FrameRate, TicksThatFellBehindAreSkippedOnTheGrid)
{
    std::chrono::steady_clock::time_point const start {};
    EXPECT_EQ(next_tick(start, start + 50ms, 10), start + 100ms);
    // 2.5 intervals past the missed tick at 100 ms: the third grid point after it.
    EXPECT_EQ(next_tick(start, start + 350ms, 10), start + 400ms);
    EXPECT_EQ(next_tick(start, start + 100ms, 10), start + 100ms) << "a tick that is due now is not skipped";
    EXPECT_EQ(next_tick(start, start + 300ms, 4), start + 500ms);
}

TEST(CpuTimes, ProcStatCountsIdleAndIowaitAsIdle)
{
    // user nice system idle iowait irq softirq steal guest guest_nice
    auto times = platform::linux::parse_proc_stat("cpu  100 5 50 1000 20 3 2 1 7 0\ncpu0 1 2 3 4\n");
    ASSERT_TRUE(times);
    EXPECT_EQ(times->total, 1181U);
    EXPECT_EQ(times->busy, 161U);
    EXPECT_FALSE(platform::linux::parse_proc_stat("intr 1 2 3"));
    EXPECT_TRUE(platform::linux::ProcCpuTimes().sample());
}

TEST(UuidBox, ListsTheLeftOutTimesAfterTheFile)
{
    std::string file = "mp4";
    ASSERT_TRUE(write_uuid_box(file, {}));
    EXPECT_EQ(file,
        std::string(
            "mp4\x00\x00\x00\x1cuuid\x8f\x1c\x2b\x7a\x4d\x3e\x4a\x69\x9c\x51\x6e\x0d\x2a\x7b\x53\xc4\x00\x00\x00\x00",
            31));
    std::string two;
    ASSERT_TRUE(write_uuid_box(two, { 100000, 0x01020304 }));
    EXPECT_EQ(two.size(), 36U);
    EXPECT_EQ(two.substr(0, 4), std::string("\x00\x00\x00\x24", 4));
    EXPECT_EQ(two.substr(24), std::string("\x00\x00\x00\x02\x00\x01\x86\xa0\x01\x02\x03\x04", 12));
}

} // namespace
} // namespace larkspire::rpa::video
