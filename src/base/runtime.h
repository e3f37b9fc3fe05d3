// The asynchronous task runtime: C++20 coroutines (boost::asio::awaitable) on one io_context that a few threads
// named "async {n}" run, a separate pool of threads named "blocking {n}" for work that blocks (file and
// credential-store calls, TLS client set-up), timers, and a stop that leaves nothing running.
//
// Each task runs on a strand of its own, so its coroutines (the branches of an awaitable-operator wait among them)
// never run on two threads at once, but successive steps may run on different threads: state that two tasks
// share needs a strand or a lock. A coroutine started with co_spawn elsewhere needs such a strand too. Cancellation
// follows Asio: an awaited operation that is cancelled throws boost::system::system_error (operation_aborted); errors
// of our own are Result values. Only this header's light Asio part reaches the files that include it; co_spawn, timers
// and the pools are in runtime.cpp.
//
// g++ 12 fault: a temporary of an aggregate type (a struct without constructors, a lambda's closure) created in
// the same full-expression as a co_await is destroyed twice, so one holding a string, a smart pointer or a
// container corrupts the heap. Make such values named locals first:
//     auto job = [request = std::move(request)] { return send(request); };
//     auto reply = co_await runtime.run_blocking(std::move(job));
// not co_await runtime.run_blocking([request = std::move(request)] { ... }). Lambdas that capture only
// references or trivial values are safe, as are temporaries of classes with a user-provided constructor.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "base/result.h"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace larkspire {

struct RuntimeOptions {
    std::size_t async_threads = 2;
    std::size_t blocking_threads = 4;
    // Told of a task that ended with an exception (the text says which), on the thread it ended on. None: the
    // text goes to standard error. The agent logs it.
    std::function<void(std::string_view)> report_task_failure = {};
};

class Runtime {
public:
    static Result<std::unique_ptr<Runtime>> start(RuntimeOptions options = {});
    ~Runtime(); // Stops, as stop() does.
    Runtime(Runtime const&) = delete;
    Runtime& operator=(Runtime const&) = delete;

    // For I/O objects (sockets, timers, strands). They must not outlive the runtime.
    boost::asio::io_context& io_context();

    // Starts the task on the async threads; may be called from any thread. A task that ends with an exception
    // is logged (that is a fault: errors are values). Tasks still pending when the runtime stops are destroyed
    // without being resumed, their locals' destructors running on the thread that stops the runtime.
    void spawn(boost::asio::awaitable<void> task);

    // Runs the work on the blocking pool while the awaiting coroutine holds no thread, then resumes it on the
    // async threads with the work's result (or its exception). When the awaiting operation is cancelled (for
    // example by a deadline racing it), the coroutine resumes at once with operation_aborted while the work
    // runs on to its end and its result is dropped: work that may be abandoned so must own what it uses, not
    // refer to the coroutine's locals. Work queued but not started when the runtime stops never runs; work
    // already running should watch stop_token(). The work's captures are destroyed on the blocking thread.
    template <typename Work> boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(Work work);

    // Requested when the runtime starts to stop.
    std::stop_token stop_token() const;

    // Stops the async threads, then the blocking pool once its running work has returned, then destroys the tasks
    // still pending and the work never started, on the calling thread. Idempotent. Must not be called from the
    // runtime's own threads, nor from a task's destructor.
    void stop();

private:
    struct State;
    Runtime();
    boost::asio::awaitable<void> await_blocking(std::move_only_function<void()> job);
    std::unique_ptr<State> m_state;
};

// Suspends the calling coroutine for the duration (a steady-clock timer on the coroutine's executor).
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

template <typename Work> boost::asio::awaitable<std::invoke_result_t<Work&>> Runtime::run_blocking(Work work)
{
    using Value = std::invoke_result_t<Work&>;
    struct Outcome {
        std::conditional_t<std::is_void_v<Value>, bool, std::optional<Value>> value {};
        std::exception_ptr exception;
    };
    // Shared with the job, which may outlive this frame when the wait is cancelled.
    auto outcome = std::make_shared<Outcome>();
    // A named job, for the g++ 12 fault above.
    std::move_only_function<void()> job = [outcome, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Value>) {
                work();
                outcome->value = true;
            } else {
                outcome->value.emplace(work());
            }
        } catch (...) {
            outcome->exception = std::current_exception();
        }
    };
    co_await await_blocking(std::move(job));
    if (outcome->exception)
        std::rethrow_exception(outcome->exception);
    if constexpr (!std::is_void_v<Value>)
        co_return std::move(*outcome->value);
}

} // namespace larkspire
