// The event loop of the frame's main thread as other threads reach it: posting work to it, and calling it and
// waiting for the answer with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/result.h"

namespace larkspire::framework {

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Any thread. Runs `task` on the event-loop thread after the work posted before it. Gives false, and drops the
    // task, once the loop has ended.
    virtual bool post(std::function<void()> task) = 0;
    virtual bool is_loop_thread() const = 0;

    // Runs `work` on the event-loop thread and gives its result; on that thread it runs at once. Waits at most
    // `deadline`; work that comes later still runs, and its result is dropped.
    template <typename T> Result<T> call(std::function<Result<T>()> work, std::chrono::milliseconds deadline)
    {
        if (is_loop_thread())
            return work();
        return wait_for<T>(deadline, [work = std::move(work)](std::function<void(Result<T>)> done) { done(work()); });
    }

    // Starts `work` on the event-loop thread, which answers through its argument later (from the loop), and waits
    // for that answer at most `deadline`. Never on the event-loop thread: the answer could not come while it waits.
    template <typename T>
    Result<T> call_async(std::function<void(std::function<void(Result<T>)>)> work, std::chrono::milliseconds deadline)
    {
        if (is_loop_thread())
            return failure("wait for the event loop", "the event-loop thread must not wait for itself");
        return wait_for<T>(deadline, std::move(work));
    }

private:
    template <typename T> struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Result<T>> result;

        void finish(Result<T> value)
        {
            std::lock_guard lock(mutex);
            if (!result)
                result.emplace(std::move(value));
            done.notify_all();
        }
    };
    // Shared by the copies of one answer: when the last goes unused (the loop ended and dropped the work, or the
    // work never answered), the waiter learns it at once instead of at its deadline.
    template <typename T> struct Answer {
        std::shared_ptr<Pending<T>> pending;
        ~Answer() { pending->finish(failure("reach the event loop", "it ended before it answered")); }
    };

    template <typename T>
    Result<T> wait_for(std::chrono::milliseconds deadline, std::function<void(std::function<void(Result<T>)>)> work)
    {
        auto pending = std::make_shared<Pending<T>>();
        auto answer = [shared = std::make_shared<Answer<T>>(pending)](
                          Result<T> result) { shared->pending->finish(std::move(result)); };
        if (!post([work = std::move(work), answer = std::move(answer)] { work(answer); }))
            return failure("reach the event loop", "it has ended");
        std::unique_lock lock(pending->mutex);
        if (!pending->done.wait_for(lock, deadline, [&] { return pending->result.has_value(); }))
            return failure("reach the event loop", fmt::format("it did not answer within {} ms", deadline.count()));
        return std::move(*pending->result);
    }
};

} // namespace larkspire::framework
