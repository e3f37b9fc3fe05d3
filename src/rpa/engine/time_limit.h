// The time limit of an execution: 590 seconds of wall time from the start of the thread "rpa time limit",
// paused time included, after which the execution is stopped with the reason TimeLimit.
#pragma once

#include <chrono>
#include <memory>

#include "base/result.h"
#include "base/thread.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire {
struct BuildSettings;
}

namespace larkspire::rpa {

class RpaContext;

inline constexpr std::chrono::seconds execution_time_limit { 590 };

// 590 s, or the developer configuration's duration "executionTimeLimitSeconds" (for tests).
std::chrono::nanoseconds configured_time_limit(BuildSettings const&);

// Body of the thread: sleeps `limit` on `cancel`; when that runs out, logs "Stopping execution {} after its time
// limit of {} seconds" and stops the context with TimeLimit; when cancelled, ends without a line.
void time_limit(StopSignal const& cancel, RpaContext& context, std::chrono::nanoseconds limit);

// The running thread with its own cancel signal. Cancel it as soon as the scripts have ended; destroying it
// cancels it too, then joins.
class TimeLimit {
public:
    static Result<TimeLimit> start(std::shared_ptr<RpaContext> context, std::chrono::nanoseconds limit);

    TimeLimit(TimeLimit&&) noexcept = default;
    TimeLimit& operator=(TimeLimit&&) noexcept = default;
    ~TimeLimit();

    void cancel();

private:
    TimeLimit(std::shared_ptr<StopSignal> cancel, NamedThread thread);
    std::shared_ptr<StopSignal> m_cancel;
    NamedThread m_thread; // Last, so that it joins before the signal it waits on goes.
};

} // namespace larkspire::rpa
