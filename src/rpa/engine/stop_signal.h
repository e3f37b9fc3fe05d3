// The stop of an execution: a flag that any thread sets once and that wakes every thread sleeping on it, the
// stoppable sleep that every wait of a host operation goes through, and the reasons an execution stops.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <stop_token>
#include <string_view>

#include <fmt/format.h>

namespace larkspire::rpa {

// Why an execution was stopped; the first reason given wins.
enum class StopReason : std::uint8_t {
    User,      // the command stop_execution, or a pause that lasted too long
    Logout,    // logging out from the tray menu
    TimeLimit, // the thread "rpa time limit"
};

// "User", "Logout", "TimeLimit": the names log lines show.
std::string_view name_of(StopReason);

// The execution was stopped while an operation waited or before it began; host operations report it as their
// ExecutionStopped error.
struct ExecutionStopped {
    friend bool operator==(ExecutionStopped, ExecutionStopped) = default;
};

// Success, or the execution was stopped.
struct [[nodiscard]] StopResult : std::expected<void, ExecutionStopped> {
    using std::expected<void, ExecutionStopped>::expected;
};

inline constexpr std::unexpected<ExecutionStopped> execution_stopped { ExecutionStopped {} };

// Shared between the threads that use it (hold it by shared_ptr or by a reference to an owner that outlives
// them). Every member may be called from any thread.
class StopSignal {
public:
    StopSignal() = default;
    StopSignal(StopSignal const&) = delete;
    StopSignal& operator=(StopSignal const&) = delete;

    // Sets the flag and wakes every sleeper; true when this call set it, false when it was set already.
    bool stop();
    // Once set, the flag stays set. Never takes the lock, so the script interrupt handler may poll it.
    bool is_stopped() const { return m_stopped.load(std::memory_order_acquire); }
    // Sleeps for `duration` on the monotonic clock, or until the signal is set. A signal set before the call
    // fails at once, also for a zero duration; a zero duration on a clear signal succeeds at once. A duration
    // too long to add to the current time sleeps until the signal is set.
    StopResult sleep(std::chrono::nanoseconds duration) const;
    // Requested once the signal is set, for waits that take a std::stop_token (a backend request under way).
    std::stop_token token() const { return m_source.get_token(); }

private:
    std::atomic<bool> m_stopped { false };
    std::stop_source m_source;
    mutable std::mutex m_mutex; // Guards nothing but the waits, so that no sleeper misses a wake-up.
    mutable std::condition_variable m_wake;
};

} // namespace larkspire::rpa

template <> struct fmt::formatter<larkspire::rpa::StopReason> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::StopReason reason, format_context& context) const
    {
        return fmt::formatter<fmt::string_view>::format(larkspire::rpa::name_of(reason), context);
    }
};
