// The screen recording of an execution: the thread "rpa video capture" copies the virtual screen on a time grid
// whose rate follows the machine's CPU load, "rpa video" encodes every frame that differs from the last one
// written into an MP4 file in memory and lists the times of the unchanged ones in a box of its own at the end,
// and an unnamed watcher ends the recording after its longest length. The file is queued for upload (kind
// Videos, 5 retries). A recording ends when its stop signal is set.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread.h"
#include "platform/cpu_times.h"
#include "platform/screen.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/execution_companions.h"
#include "rpa/engine/stop_signal.h"
#include "rpa/media/frame_conversion.h"
#include "rpa/media/upload_queue.h"

namespace larkspire::rpa::video {

inline constexpr std::chrono::seconds max_recording_length { 600 };

// The video's frame size for the capture rectangle: at most 3840 x 2160 either way round, even sides. "The
// screen has no size: {}" when a side would be 0; "number too small to fit in target type" for a negative one.
Result<FrameSize> frame_size(Box);

// 10 frames per second up to a load of 60 %, 4 from 90 %, in between round(10 - (load - 60) x 6 / 30).
std::uint32_t frame_rate_for_load(double load_percent);

// The tick after `previous` at `fps`; when that lies before `now`, the first point of the same grid after it.
std::chrono::steady_clock::time_point next_tick(
    std::chrono::steady_clock::time_point previous, std::chrono::steady_clock::time_point now, std::uint32_t fps);

// Appends the box that lists the left-out captures' times (microseconds): size, "uuid", the program's
// extended type, the count, the times. False, nothing appended, when the size would not fit 32 bits.
bool write_uuid_box(std::string& mp4, std::vector<std::uint32_t> const& left_out);

struct RecordingEnvironment {
    std::shared_ptr<platform::Screen> screen;
    std::shared_ptr<platform::CpuTimesSource> cpu; // None: the rate stays at 10.
    upload::UploadQueues* uploads = nullptr;       // Outlives the recorder; none: the process's.
    // The agent's own windows to leave out of the frames (the progress windows); none: nothing left out.
    std::function<std::vector<platform::WindowId>()> leave_out;
    std::chrono::nanoseconds max_length = max_recording_length;
};

// Runs the recordings of the process and keeps their threads.
class Recorder {
public:
    explicit Recorder(RecordingEnvironment);
    Recorder(Recorder const&) = delete;
    Recorder& operator=(Recorder const&) = delete;
    // Stops the recordings still running; each finishes and queues its file before this returns.
    ~Recorder();

    // Spawns "rpa video" for part 1 of the execution. It sets `started` once the first frame is captured (or
    // the recording ends first) and `stop` when it ends. The error is the system's text when no thread starts.
    Result<> start(std::string execution_id, std::shared_ptr<ExecutionBackend>, std::shared_ptr<StopSignal> stop,
        std::shared_ptr<StartSignal> started);

private:
    struct Running {
        std::shared_ptr<StopSignal> stop;
        std::shared_ptr<std::atomic<bool>> done;
        NamedThread thread;
    };

    RecordingEnvironment const m_environment;
    std::mutex m_mutex;
    std::vector<Running> m_running; // Finished ones are joined at the next start.
};

} // namespace larkspire::rpa::video
