#include "base/runtime.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "base/thread.h"

namespace larkspire {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto deadline = 10s;

std::unique_ptr<Runtime> started(RuntimeOptions options = {})
{
    auto runtime = Runtime::start(options);
    EXPECT_TRUE(runtime) << runtime.error().message;
    return runtime ? std::move(*runtime) : nullptr;
}

template <typename T> T ready(std::future<T>& future)
{
    EXPECT_EQ(future.wait_for(deadline), std::future_status::ready);
    return future.get();
}

// A condition that tests open, and blocking jobs wait for with a deadline.
class Gate {
public:
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool wait()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, deadline, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

struct SetOnDestruction {
    std::atomic<bool>& flag;
    ~SetOnDestruction() { flag = true; }
};

asio::awaitable<void> report_thread(std::promise<std::string>& name)
{
    name.set_value(std::string(current_thread_name()));
    co_return;
}

TEST(Runtime, RunsTasksOnThreadsNamedAsync)
{
    auto runtime = started({ .async_threads = 3, .blocking_threads = 1 });
    for (int i = 0; i < 5; ++i) {
        std::promise<std::string> name;
        auto future = name.get_future();
        runtime->spawn(report_thread(name));
        auto const seen = ready(future);
        EXPECT_TRUE(seen == "async 1" || seen == "async 2" || seen == "async 3") << seen;
    }
}

struct Observed {
    std::chrono::steady_clock::duration slept {};
    std::string job_thread;
    std::string resumed_thread;
    int moved_value = 0;
    std::string exception;
    bool void_job_ran = false;
};

asio::awaitable<void> sleep_then_block(Runtime& runtime, std::promise<Observed>& done)
{
    Observed observed;
    auto const start = std::chrono::steady_clock::now();
    co_await sleep_for(30ms);
    observed.slept = std::chrono::steady_clock::now() - start;
    observed.job_thread = co_await runtime.run_blocking([] { return std::string(current_thread_name()); });
    observed.resumed_thread = current_thread_name();
    auto move_only = [value = std::make_unique<int>(7)] { return *value; };
    observed.moved_value = co_await runtime.run_blocking(std::move(move_only));
    try {
        co_await runtime.run_blocking([]() -> int { throw std::runtime_error("the job failed"); });
    } catch (std::runtime_error const& error) {
        observed.exception = error.what();
    }
    co_await runtime.run_blocking([&observed] { observed.void_job_ran = true; });
    done.set_value(std::move(observed));
}

TEST(Runtime, AwaitsTimersAndBlockingWorkWithoutHoldingAnAsyncThread)
{
    auto runtime = started({ .async_threads = 1, .blocking_threads = 2 });
    std::promise<Observed> done;
    auto future = done.get_future();
    runtime->spawn(sleep_then_block(*runtime, done));
    auto const observed = ready(future);
    EXPECT_GE(observed.slept, 30ms);
    EXPECT_TRUE(observed.job_thread == "blocking 1" || observed.job_thread == "blocking 2") << observed.job_thread;
    EXPECT_EQ(observed.resumed_thread, "async 1");
    EXPECT_EQ(observed.moved_value, 7);
    EXPECT_EQ(observed.exception, "the job failed");
    EXPECT_TRUE(observed.void_job_ran);
}

asio::awaitable<void> meet(Runtime& runtime, std::atomic<int>& arrived, std::promise<bool>& met)
{
    // Each job waits until both have started: only a pool that runs them side by side lets them meet.
    met.set_value(co_await runtime.run_blocking([&arrived] {
        ++arrived;
        auto const until = std::chrono::steady_clock::now() + deadline;
        while (arrived < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        return arrived >= 2;
    }));
}

TEST(Runtime, RunsBlockingJobsSideBySide)
{
    auto runtime = started({ .async_threads = 1, .blocking_threads = 2 });
    std::atomic<int> arrived = 0;
    std::promise<bool> first, second;
    auto first_met = first.get_future(), second_met = second.get_future();
    runtime->spawn(meet(*runtime, arrived, first));
    runtime->spawn(meet(*runtime, arrived, second));
    EXPECT_TRUE(ready(first_met));
    EXPECT_TRUE(ready(second_met));
}

asio::awaitable<void> race_deadline(
    Runtime& runtime, Gate& gate, std::atomic<bool>& job_done, std::promise<std::size_t>& winner)
{
    using namespace asio::experimental::awaitable_operators;
    auto result = co_await (runtime.run_blocking([&] {
        gate.wait();
        job_done = true;
        return 1;
    }) || sleep_for(20ms));
    winner.set_value(result.index());
}

TEST(Runtime, ADeadlineAbandonsBlockingWorkThatRunsOnToItsEnd)
{
    Gate gate;
    std::atomic<bool> job_done = false;
    auto runtime = started({ .async_threads = 1, .blocking_threads = 1 });
    std::promise<std::size_t> winner;
    auto future = winner.get_future();
    runtime->spawn(race_deadline(*runtime, gate, job_done, winner));
    EXPECT_EQ(ready(future), 1u); // The timer won while the job was still waiting at the gate.
    EXPECT_FALSE(job_done);

    gate.open();
    // The pool carries on: the next job runs after the abandoned one has finished.
    std::promise<std::string> name;
    auto next = name.get_future();
    runtime->spawn([](Runtime& runtime, std::promise<std::string>& name) -> asio::awaitable<void> {
        name.set_value(co_await runtime.run_blocking([] { return std::string(current_thread_name()); }));
    }(*runtime, name));
    EXPECT_EQ(ready(next), "blocking 1");
    EXPECT_TRUE(job_done);
}

// Busy for a moment, as code is that runs between two waits.
void spin(int rounds)
{
    static std::atomic<int> sink = 0;
    for (int round = 0; round < rounds; ++round)
        sink.fetch_add(1, std::memory_order_relaxed);
}

// One branch of a race: after its wait it marks the task as running here for a moment, as a branch's code does.
template <typename Wait> asio::awaitable<int> marked(Wait wait, std::atomic<int>& inside, std::atomic<bool>& overlapped)
{
    co_await std::move(wait);
    if (inside.fetch_add(1) != 0)
        overlapped = true;
    spin(200);
    inside.fetch_sub(1);
    co_return 1;
}

// A blocking job raced by a timer that ends about when the job does, again and again: the wait form of the
// credential calls and the WebSocket attempt.
asio::awaitable<void> race_closely(
    Runtime& runtime, int rounds, std::atomic<bool>& overlapped, std::promise<void>& done)
{
    using namespace asio::experimental::awaitable_operators;
    std::atomic<int> inside = 0;
    for (int round = 0; round < rounds; ++round) {
        auto job = [round] { spin((round % 7) * 50); };
        co_await (marked(runtime.run_blocking(std::move(job)), inside, overlapped)
            || marked(sleep_for(std::chrono::microseconds(round % 5)), inside, overlapped));
    }
    done.set_value();
}

TEST(Runtime, TheBranchesOfARaceNeverRunOnTwoThreadsAtOnce)
{
    constexpr int tasks = 64, rounds = 200;
    auto runtime = started({ .async_threads = 4, .blocking_threads = 4 });
    std::atomic<bool> overlapped = false;
    std::vector<std::promise<void>> done(tasks);
    for (auto& promise : done)
        runtime->spawn(race_closely(*runtime, rounds, overlapped, promise));
    for (auto& promise : done)
        ASSERT_EQ(promise.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(overlapped);
}

asio::awaitable<void> sleep_long(std::atomic<bool>& destroyed, std::atomic<bool>& resumed)
{
    SetOnDestruction guard { destroyed };
    co_await sleep_for(1h);
    resumed = true;
}

asio::awaitable<void> block_until_stop(Runtime& runtime, std::promise<void>& started, std::atomic<bool>& saw_stop)
{
    co_await runtime.run_blocking([&] {
        started.set_value();
        auto const until = std::chrono::steady_clock::now() + deadline;
        while (!runtime.stop_token().stop_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
        saw_stop = runtime.stop_token().stop_requested();
    });
}

asio::awaitable<void> wait_for_queued_job(
    Runtime& runtime, std::atomic<bool>& destroyed, std::promise<void>& queued, std::atomic<bool>& job_ran)
{
    SetOnDestruction guard { destroyed };
    queued.set_value();
    co_await runtime.run_blocking([&] { job_ran = true; });
}

TEST(Runtime, StopsWithTasksAndJobsPendingAndDestroysWhatWaits)
{
    std::atomic<bool> sleeper_destroyed = false, sleeper_resumed = false, saw_stop = false;
    std::atomic<bool> waiter_destroyed = false, queued_job_ran = false;
    std::promise<void> job_started, job_queued;
    auto started_future = job_started.get_future(), queued_future = job_queued.get_future();

    auto runtime = started({ .async_threads = 2, .blocking_threads = 1 });
    runtime->spawn(sleep_long(sleeper_destroyed, sleeper_resumed));
    runtime->spawn(block_until_stop(*runtime, job_started, saw_stop));
    ASSERT_EQ(started_future.wait_for(deadline), std::future_status::ready);
    runtime->spawn(wait_for_queued_job(*runtime, waiter_destroyed, job_queued, queued_job_ran));
    ASSERT_EQ(queued_future.wait_for(deadline), std::future_status::ready);

    runtime->stop();
    EXPECT_TRUE(saw_stop);
    // Already at the stop, not with the runtime: what the frames borrow may go right after the stop.
    EXPECT_TRUE(sleeper_destroyed);
    EXPECT_FALSE(sleeper_resumed);
    EXPECT_TRUE(waiter_destroyed);
    EXPECT_FALSE(queued_job_ran);
    runtime->stop(); // Again: nothing left to do.
    runtime.reset();
}

} // namespace
} // namespace larkspire
