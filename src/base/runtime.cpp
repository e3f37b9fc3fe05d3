#include "base/runtime.h"

#include <cstdio>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/thread.h"
#include "base/try.h"

namespace larkspire {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
using Completion = asio::any_completion_handler<void(boost::system::error_code)>;

// One wait for a blocking job. Whichever comes first, the job's end or the waiter's cancellation, takes the
// completion and resumes the waiter; the other finds it gone.
struct BlockingWait {
    std::mutex mutex;
    std::optional<Completion> completion;
    asio::any_io_executor executor; // The waiter's.
};

void finish(std::shared_ptr<BlockingWait> const& wait, boost::system::error_code code)
{
    std::optional<Completion> completion;
    {
        std::lock_guard lock(wait->mutex);
        completion.swap(wait->completion);
    }
    if (!completion)
        return;
    asio::post(wait->executor, [completion = std::move(*completion), code]() mutable { std::move(completion)(code); });
}

Result<std::vector<NamedThread>> start_threads(std::string_view prefix, std::size_t count, asio::io_context& io)
{
    std::vector<NamedThread> threads;
    for (std::size_t n = 1; n <= count; ++n)
        threads.push_back(
            TRY(NamedThread::start(fmt::format("{} {}", prefix, n), [&io](std::stop_token) { io.run(); })));
    return threads;
}

// An io_context whose pending handlers can go before the context does. The I/O objects left after that (those of
// the application's longer-lived state) may still be destroyed until the context itself goes.
class IoContext : public asio::io_context {
public:
    void destroy_pending_handlers() { shutdown(); }
};

} // namespace

struct Runtime::State {
    // Destroyed last: destroying the blocking pool's unstarted jobs hands their waiters' frames to it.
    IoContext io;
    IoContext blocking;
    std::optional<WorkGuard> io_work { io.get_executor() };
    std::optional<WorkGuard> blocking_work { blocking.get_executor() };
    std::stop_source stop;
    std::mutex stop_mutex;
    bool stopped = false;
    std::vector<NamedThread> async_threads;
    std::vector<NamedThread> blocking_threads;
    std::function<void(std::string_view)> report_task_failure;
};

Runtime::Runtime()
    : m_state(std::make_unique<State>())
{
}

Runtime::~Runtime()
{
    stop();
}

Result<std::unique_ptr<Runtime>> Runtime::start(RuntimeOptions options)
{
    std::unique_ptr<Runtime> runtime(new Runtime());
    State& state = *runtime->m_state;
    state.report_task_failure = std::move(options.report_task_failure);
    if (!state.report_task_failure)
        state.report_task_failure = [](std::string_view text) { fmt::print(stderr, "{}\n", text); };
    // On failure the runtime's destructor stops the threads already started.
    state.async_threads = TRY(context(
        start_threads("async", std::max<std::size_t>(options.async_threads, 1), state.io), "start the task runtime"));
    state.blocking_threads
        = TRY(context(start_threads("blocking", std::max<std::size_t>(options.blocking_threads, 1), state.blocking),
            "start the task runtime"));
    return runtime;
}

asio::io_context& Runtime::io_context()
{
    return m_state->io;
}

void Runtime::spawn(asio::awaitable<void> task)
{
    // A strand of its own: the branches of a wait such as `job || timer` resume on the task's executor, and on the
    // bare context two of them could run on two threads at once, one cancelling the other's operation while it
    // completes.
    asio::co_spawn(
        asio::make_strand(m_state->io), std::move(task), [state = m_state.get()](std::exception_ptr exception) {
            if (!exception)
                return;
            try {
                std::rethrow_exception(exception);
            } catch (std::exception const& error) {
                state->report_task_failure(fmt::format("A task ended with an exception: {}", error.what()));
            } catch (...) {
                state->report_task_failure("A task ended with an exception of unknown type");
            }
        });
}

asio::awaitable<void> Runtime::await_blocking(std::move_only_function<void()> job)
{
    auto initiate = [this](auto handler, std::move_only_function<void()> job) {
        auto wait = std::make_shared<BlockingWait>();
        wait->executor = asio::get_associated_executor(handler, m_state->io.get_executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        wait->completion.emplace(std::move(handler));
        if (slot.is_connected()) {
            // Holds the wait weakly: an unstarted job dropped at stop must free the waiter's frame with it.
            slot.assign([weak = std::weak_ptr(wait)](asio::cancellation_type type) {
                if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial))
                    == asio::cancellation_type::none)
                    return;
                if (auto wait = weak.lock())
                    finish(wait, asio::error::operation_aborted);
            });
        }
        asio::post(m_state->blocking, [wait, job = std::move(job)]() mutable {
            job();
            // The work's captures go before the waiter resumes, so it never races their destruction.
            job = nullptr;
            finish(wait, {});
        });
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        std::move(initiate), asio::use_awaitable, std::move(job));
}

std::stop_token Runtime::stop_token() const
{
    return m_state->stop.get_token();
}

void Runtime::stop()
{
    State& state = *m_state;
    std::lock_guard lock(state.stop_mutex);
    if (state.stopped)
        return;
    state.stopped = true;
    // The pool stops taking jobs before running jobs learn of the stop, so that none of them ends in time for a
    // queued one to start.
    state.blocking_work.reset();
    state.blocking.stop();
    state.stop.request_stop();
    state.io_work.reset();
    state.io.stop();
    state.async_threads.clear(); // Joins them.
    state.blocking_threads.clear();
    // The suspended tasks go now, not with the runtime: their frames borrow what their owners destroy after the
    // stop, and hold application handles that would otherwise keep the application alive. The unstarted jobs
    // first, as they hand their waiters' frames to the async context.
    state.blocking.destroy_pending_handlers();
    state.io.destroy_pending_handlers();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

} // namespace larkspire
