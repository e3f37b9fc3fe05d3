#include "logs/log_state.h"

#include <atomic>

#include "logs/testing.h"

namespace larkspire::logs {

namespace {

struct Shared {
    BriefMutex mutex;
    LogState state;
};

std::atomic<Clock const*> g_clock { &SystemClock::instance() };
std::atomic<bool> g_host_mode { false };
std::atomic<bool> g_execution_may_be_current { false };
thread_local bool t_holds_log_state = false;

Shared& shared()
{
    static Shared* const instance = [] {
        auto* made = new Shared; // Never destroyed: threads may log while static destructors run.
        made->state.last_upload_time = log_clock().steady_now();
        return made;
    }();
    return *instance;
}

} // namespace

LockedLogState::LockedLogState()
    : m_lock(shared().mutex)
    , m_state(shared().state)
{
    t_holds_log_state = true;
}

LockedLogState::~LockedLogState()
{
    t_holds_log_state = false;
}

bool execution_may_be_current()
{
    return g_execution_may_be_current.load(std::memory_order_relaxed);
}

void set_execution_may_be_current(bool current)
{
    g_execution_may_be_current.store(current, std::memory_order_relaxed);
}

bool this_thread_holds_log_state()
{
    return t_holds_log_state;
}

std::shared_ptr<LogSecrets const> current_secrets()
{
    LockedLogState state;
    return state->secrets;
}

void update_secrets(std::function<LogSecrets(LogSecrets const&)> const& change)
{
    LockedLogState state;
    state->secrets = std::make_shared<LogSecrets const>(change(*state->secrets));
}

Clock const& log_clock()
{
    return *g_clock.load(std::memory_order_acquire);
}

void set_host_mode(bool on)
{
    g_host_mode.store(on, std::memory_order_relaxed);
}

bool host_mode()
{
    return g_host_mode.load(std::memory_order_relaxed);
}

void reset_log_state_for_tests(Clock const& clock)
{
    g_clock.store(&clock, std::memory_order_release);
    g_host_mode.store(false);
    {
        LockedLogState state;
        *state = LogState {};
        set_execution_may_be_current(false);
        state->last_upload_time = clock.steady_now();
    }
    reset_throttles_for_tests();
    reset_crash_record_for_tests();
    reset_log_file_for_tests();
}

} // namespace larkspire::logs
