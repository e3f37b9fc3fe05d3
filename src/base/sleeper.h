// The sleeps of tasks on the runtime (polls, retries, schedules), injectable so that tests run them on a manual
// clock. Sleeps measure monotonic time.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace larkspire {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Suspends the calling coroutine for the duration; a cancelled sleep throws operation_aborted as Asio does.
    virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration) = 0;
};

// The runtime's own timers, to go with SystemClock. Stateless; any thread.
Sleeper& timer_sleeper();

} // namespace larkspire
