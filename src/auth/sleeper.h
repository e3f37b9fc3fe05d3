// The sleeps of the sign-in's tasks (polls, scheduled refreshes, retries, watchdogs), injectable so that tests run
// them on a manual clock. Sleeps measure monotonic time.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace larkspire::auth {

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Suspends the calling coroutine for the duration; a cancelled sleep throws operation_aborted as Asio does.
    virtual boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration) = 0;
};

// The runtime's own timers, to go with SystemClock. Stateless; any thread.
Sleeper& timer_sleeper();

} // namespace larkspire::auth
