#include "rpa/engine/recording_slot.h"

#include <algorithm>
#include <stop_token>

#include "logs/log.h"

namespace larkspire::rpa {

namespace {

constexpr char video_target[] = "larkspire_app_lib::rpa::video";

} // namespace

RecordingSlot::~RecordingSlot()
{
    std::vector<DelayedStop> stops;
    {
        std::lock_guard lock(m_mutex);
        stops = std::move(m_stops);
    }
    // Each stop thread sees its stop request, sets its signal and ends; destroying it joins it.
}

bool RecordingSlot::replace(std::shared_ptr<StopSignal> recording)
{
    std::shared_ptr<StopSignal> previous;
    {
        std::lock_guard lock(m_mutex);
        previous = std::exchange(m_current, std::move(recording));
    }
    return previous && previous->stop();
}

bool RecordingSlot::stop_after(std::shared_ptr<StopSignal> recording, std::chrono::nanoseconds delay)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = NamedThread::start("", [recording, delay, done](std::stop_token token) {
        {
            std::stop_callback at_exit(token, [&recording] { recording->stop(); });
            (void)recording->sleep(delay);
        }
        // Stopped meanwhile (by the next recording, or by itself): nothing to say.
        if (recording->stop())
            LOG_INFO(video_target, "Video capture stopped");
        done->store(true);
    });
    if (!thread) {
        recording->stop();
        return false;
    }
    std::vector<DelayedStop> finished;
    {
        std::lock_guard lock(m_mutex);
        auto const ended = std::ranges::partition(m_stops, [](DelayedStop const& stop) { return !stop.done->load(); });
        finished.assign(std::make_move_iterator(ended.begin()), std::make_move_iterator(ended.end()));
        m_stops.erase(ended.begin(), ended.end());
        m_stops.push_back(DelayedStop { std::move(done), std::move(*thread) });
    }
    return true;
}

} // namespace larkspire::rpa
