#include "rpa/media/recording.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/channel.h"
#include "base/encoding.h"
#include "base/process.h"
#include "base/try.h"
#include "logs/log.h"
#include "logs/log_entry.h"
#include "rpa/image/screen.h"
#include "rpa/media/video_encoder.h"

namespace larkspire::rpa::video {

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr char log_target[] = "larkspire_app_lib::rpa::video";
constexpr std::uint32_t start_rate = 10;
constexpr std::uint32_t pending_limit = 2;
constexpr std::uint32_t video_retries = 5;
constexpr std::uint8_t uuid_type[16]
    = { 0x8f, 0x1c, 0x2b, 0x7a, 0x4d, 0x3e, 0x4a, 0x69, 0x9c, 0x51, 0x6e, 0x0d, 0x2a, 0x7b, 0x53, 0xc4 };

using Frame = std::shared_ptr<screen::Capture const>;

// Frames from the capture thread to the encoder; the capture thread sends only while fewer than two are
// pending (`Shared::pending`), so the queue stays short although the channel has no bound.
using FrameChannel = Channel<Frame, Overflow::Unbounded>;

struct Recording {
    std::string execution_id;
    std::shared_ptr<ExecutionBackend> backend;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<StartSignal> started;
    std::uint32_t part = 1;
};

// What the two threads of a recording share.
struct Shared {
    FrameChannel channel;
    std::atomic<std::uint32_t> pending { 0 };
    std::mutex started_at_mutex;
    std::optional<std::string> started_at;
    std::atomic<bool> capture_failed { false };
};

bool same_pixels(screen::Capture const& a, screen::Capture const& b)
{
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels;
}

std::uint64_t micros(std::chrono::nanoseconds time)
{
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(time).count());
}

void max_length_watch(StopSignal& stop, std::chrono::nanoseconds length)
{
    if (!stop.sleep(length))
        return;
    LOG_INFO(log_target, "Video capture stopped: max duration of {} seconds reached.",
        std::chrono::duration_cast<std::chrono::seconds>(length).count());
    stop.stop();
}

// Captures that the encoder has let go of are filled again, so that a tick costs the copy of the screen alone.
// In use at once: the frames waiting, the one being encoded, the last one written and the one being filled.
class CapturePool {
public:
    std::shared_ptr<screen::Capture> take()
    {
        for (auto const& capture : m_captures) {
            if (capture.use_count() == 1) {
                // Pairs with the release of the encoder's last reference: its reads of the pixels are over.
                std::atomic_thread_fence(std::memory_order_acquire);
                return capture;
            }
        }
        auto fresh = std::make_shared<screen::Capture>();
        if (m_captures.size() < capacity)
            m_captures.push_back(fresh);
        return fresh;
    }

private:
    static constexpr std::size_t capacity = pending_limit + 3;
    std::vector<std::shared_ptr<screen::Capture>> m_captures;
};

void capture_frames(RecordingEnvironment const& environment, Recording const& recording, Shared& shared, Box rect)
{
    CapturePool pool;
    StopSignal& stop = *recording.stop;
    std::uint32_t fps = start_rate;
    steady::time_point tick = steady::now();
    std::optional<platform::CpuTimes> cpu_sample;
    if (environment.cpu) {
        if (auto sample = environment.cpu->sample())
            cpu_sample = *sample;
    }
    steady::time_point sample_time = tick;
    bool first = true;
    for (;;) {
        if (stop.is_stopped())
            return;
        if (!stop.sleep(std::max(tick - steady::now(), steady::duration::zero())))
            return;
        steady::time_point const now = steady::now();
        if (shared.pending.load() < pending_limit) {
            std::vector<platform::WindowId> const leave_out
                = environment.leave_out ? environment.leave_out() : std::vector<platform::WindowId>();
            auto const capture = pool.take();
            if (auto captured = screen::capture_area_into(*environment.screen, rect, leave_out, *capture); !captured) {
                LOG_DEBUG(log_target, "Video frame not captured: {}", captured.error().message);
            } else {
                if (first) {
                    first = false;
                    auto const taken = std::chrono::system_clock::now()
                        - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            steady::now() - capture->instant);
                    {
                        std::lock_guard lock(shared.started_at_mutex);
                        shared.started_at = logs::format_timestamp(taken);
                    }
                    LOG_INFO(log_target, "Video capture part {} for {} of area {} started", recording.part,
                        recording.execution_id, screen::area_text(rect));
                    recording.started->set();
                }
                shared.pending.fetch_add(1);
                if (!shared.channel.push(Frame(capture)))
                    return;
            }
        }
        tick = next_tick(tick, now, fps);
        if (environment.cpu && now - sample_time >= 1s) {
            sample_time = now;
            if (auto sample = environment.cpu->sample()) {
                if (cpu_sample && sample->total > cpu_sample->total) {
                    std::uint64_t const busy = sample->busy > cpu_sample->busy ? sample->busy - cpu_sample->busy : 0;
                    double const load
                        = 100.0 * static_cast<double>(busy) / static_cast<double>(sample->total - cpu_sample->total);
                    std::uint32_t const wanted = frame_rate_for_load(load);
                    if (wanted != fps) {
                        LOG_DEBUG(log_target, "Video capture fps: {} → {} (CPU {:.1f}%)", fps, wanted, load);
                        fps = wanted;
                    }
                }
                cpu_sample = *sample;
            }
        }
        if (stop.is_stopped())
            return;
    }
}

// Steps 1 to 11 of a recording; the error fails it.
Result<> record(RecordingEnvironment const& environment, Recording const& recording)
{
    Box const rect = TRY(environment.screen->virtual_screen());
    FrameSize const size = TRY(frame_size(rect));
    VideoEncoder video = TRY(create_encoder(size));

    Shared shared;
    auto capture = NamedThread::start("rpa video capture", [&](std::stop_token) {
        try {
            capture_frames(environment, recording, shared, rect);
        } catch (...) {
            shared.capture_failed = true;
        }
        shared.channel.finish();
    });
    if (!capture)
        return error_text(capture.error().message);
    auto watcher = NamedThread::start("",
        [stop = recording.stop, length = environment.max_length](std::stop_token) { max_length_watch(*stop, length); });
    if (!watcher)
        LOG_ERROR(log_target, "Failed to watch the length of the video capture: {}", watcher.error().message);

    std::uint64_t received = 0;
    std::uint64_t written = 0;
    std::optional<steady::time_point> base;
    Frame last_written;
    std::chrono::nanoseconds last_written_time {};
    std::chrono::nanoseconds last_time {};
    std::vector<std::uint32_t> left_out;
    auto encode = [&]() -> Result<> {
        while (auto frame = shared.channel.pop()) {
            shared.pending.fetch_sub(1);
            ++received;
            if (!base)
                base = (*frame)->instant;
            std::chrono::nanoseconds const time = (*frame)->instant - *base;
            last_time = time;
            if (last_written && same_pixels(*last_written, **frame)) {
                if (micros(time) <= std::numeric_limits<std::uint32_t>::max())
                    left_out.push_back(static_cast<std::uint32_t>(micros(time)));
                continue;
            }
            if (TRY(encode_frame(video, **frame, size, time))) {
                ++written;
                last_written = std::move(*frame);
                last_written_time = time;
            }
        }
        if (written == 0)
            return {};
        if (last_time > last_written_time) {
            if (!left_out.empty() && left_out.back() == micros(last_time))
                left_out.pop_back();
            TRY(encode_frame(video, *last_written, size, last_time));
        }
        TRY(encode_frame(video, *last_written, size, last_time + 1ms));
        return {};
    };
    Result<> encoded = encode();
    // On a failure the capture has to end too; otherwise it has already.
    recording.stop->stop();
    shared.channel.close();
    capture->join();
    if (shared.capture_failed)
        LOG_ERROR(log_target, "The video capture thread failed");
    TRY(std::move(encoded));

    std::optional<std::string> started_at;
    {
        std::lock_guard lock(shared.started_at_mutex);
        started_at = shared.started_at;
    }
    if (!started_at || written == 0) {
        LOG_INFO(log_target, "Video capture part {} for {} has no frames, not uploading it", recording.part,
            recording.execution_id);
        return {};
    }
    std::string file = TRY(finish_file(video));
    if (!write_uuid_box(file, left_out)) {
        LOG_WARNING(log_target,
            "Video capture part {} for {}: the times of the captures that were left out don't fit, so the video has "
            "none",
            recording.part, recording.execution_id);
    }
    LOG_DEBUG(log_target, "Video capture part {} for {}: {} frames of {} captures, {} left out as unchanged, {} bytes",
        recording.part, recording.execution_id, written, received, left_out.size(), file.size());
    upload::UploadQueues& uploads
        = environment.uploads != nullptr ? *environment.uploads : upload::UploadQueues::process();
    uploads.queue_upload(recording.backend, upload::UploadKind::Videos,
        upload::PreparedBody {
            fmt::format("computerapp/videocapture/{}/{}?startedAt={}", backend::path_segment(recording.execution_id),
                recording.part, percent_encode(*started_at, "/")),
            std::move(file), "video/mp4" },
        fmt::format("Video capture {} part {}", recording.execution_id, recording.part), video_retries);
    return {};
}

void encode_thread(RecordingEnvironment const& environment, Recording const& recording)
{
    if (auto recorded = record(environment, recording); !recorded) {
        LOG_ERROR(log_target, "Video capture part {} failed for {}: {}", recording.part, recording.execution_id,
            recorded.error().message);
    }
    recording.stop->stop();
    recording.started->set();
    // The encoder's and the captures' buffers were freed on this thread and its capture thread, into arenas that
    // no other thread reuses soon: without this, every recording would leave them behind.
    return_free_memory();
}

} // namespace

Result<FrameSize> frame_size(Box rect)
{
    if (rect.width < 0 || rect.height < 0)
        return error_text("number too small to fit in target type");
    std::uint64_t const w = static_cast<std::uint64_t>(rect.width);
    std::uint64_t const h = static_cast<std::uint64_t>(rect.height);
    std::uint64_t const longer = std::max(w, h);
    std::uint64_t const shorter = std::min(w, h);
    bool const by_long_side = shorter * 3840 < longer * 2160;
    std::uint64_t const limit = by_long_side ? 3840 : 2160;
    std::uint64_t const side = by_long_side ? longer : shorter;
    std::uint64_t width = w;
    std::uint64_t height = h;
    if (side > limit) {
        width = w * limit / side;
        height = h * limit / side;
    }
    width &= ~std::uint64_t { 1 };
    height &= ~std::uint64_t { 1 };
    if (width == 0 || height == 0)
        return error_text(fmt::format("The screen has no size: {}", screen::area_text(rect)));
    return FrameSize { static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height) };
}

std::uint32_t frame_rate_for_load(double load)
{
    if (load <= 60)
        return 10;
    if (load >= 90)
        return 4;
    return static_cast<std::uint32_t>(std::round(10 - (load - 60) * 6 / 30));
}

steady::time_point next_tick(steady::time_point previous, steady::time_point now, std::uint32_t fps)
{
    auto const interval = std::chrono::duration_cast<steady::duration>(std::chrono::nanoseconds(1s) / fps);
    steady::time_point next = previous + interval;
    if (next < now)
        next += ((now - next) / interval + 1) * interval;
    return next;
}

bool write_uuid_box(std::string& mp4, std::vector<std::uint32_t> const& left_out)
{
    if (left_out.size() > 1'073'741'816)
        return false;
    auto put = [&mp4](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            mp4.push_back(static_cast<char>(value >> shift));
    };
    mp4.reserve(mp4.size() + 28 + 4 * left_out.size());
    put(static_cast<std::uint32_t>(28 + 4 * left_out.size()));
    mp4 += "uuid";
    mp4.append(reinterpret_cast<char const*>(uuid_type), sizeof uuid_type);
    put(static_cast<std::uint32_t>(left_out.size()));
    for (std::uint32_t const time : left_out)
        put(time);
    return true;
}

Recorder::Recorder(RecordingEnvironment environment)
    : m_environment(std::move(environment))
{
}

Recorder::~Recorder()
{
    std::vector<Running> running;
    {
        std::lock_guard lock(m_mutex);
        running = std::move(m_running);
    }
    for (Running& recording : running)
        recording.stop->stop();
    // Destroying each joins it once it has finished its file.
}

Result<> Recorder::start(std::string execution_id, std::shared_ptr<ExecutionBackend> backend,
    std::shared_ptr<StopSignal> stop, std::shared_ptr<StartSignal> started)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    Recording recording { std::move(execution_id), std::move(backend), stop, std::move(started), 1 };
    auto thread = NamedThread::start("rpa video", [this, recording = std::move(recording), done](std::stop_token) {
        encode_thread(m_environment, recording);
        done->store(true);
    });
    if (!thread)
        return error_text(thread.error().message);
    std::vector<Running> finished;
    std::lock_guard lock(m_mutex);
    auto const ended = std::ranges::partition(m_running, [](Running const& r) { return !r.done->load(); });
    finished.assign(std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
    m_running.erase(ended.begin(), ended.end());
    m_running.push_back(Running { std::move(stop), std::move(done), std::move(*thread) });
    return {};
}

} // namespace larkspire::rpa::video
