// The process's current screen recording, by its stop signal: a new execution stops the previous recording at
// once, and an ended execution's recording runs on for a moment before a stop thread of the slot ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {

class RecordingSlot {
public:
    RecordingSlot() = default;
    RecordingSlot(RecordingSlot const&) = delete;
    RecordingSlot& operator=(RecordingSlot const&) = delete;
    // Ends the delayed stops at once: each sets its signal now.
    ~RecordingSlot();

    // Makes `recording` the current one. True when this stopped the previous recording, which was still running.
    bool replace(std::shared_ptr<StopSignal> recording);
    // Sets `recording` once `delay` has passed (at once when the slot goes first), then logs "Video capture
    // stopped". Runs on an unnamed thread of the slot's. False, the signal set at once, when no thread could be
    // made.
    bool stop_after(std::shared_ptr<StopSignal> recording, std::chrono::nanoseconds delay);

private:
    struct DelayedStop {
        std::shared_ptr<std::atomic<bool>> done;
        NamedThread thread;
    };

    std::mutex m_mutex;
    std::shared_ptr<StopSignal> m_current;
    std::vector<DelayedStop> m_stops; // Finished ones are joined when the next one starts.
};

} // namespace larkspire::rpa
