#include "base/thread.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace larkspire {
namespace {

using namespace std::chrono_literals;

constexpr auto deadline = std::chrono::seconds(10);

struct Seen {
    std::string os_name;
    std::string name;
    std::size_t stack_size = 0;
};

// Runs a body that reports what the thread looks like from the inside.
Seen seen_inside(std::string name, ThreadOptions options = {})
{
    std::promise<Seen> seen;
    auto future = seen.get_future();
    auto thread = NamedThread::start(
        name,
        [&seen](std::stop_token) {
            Seen inside;
            char os_name[64] = {};
            pthread_getname_np(pthread_self(), os_name, sizeof os_name);
            inside.os_name = os_name;
            inside.name = current_thread_name();
            pthread_attr_t attributes;
            pthread_getattr_np(pthread_self(), &attributes);
            pthread_attr_getstacksize(&attributes, &inside.stack_size);
            pthread_attr_destroy(&attributes);
            seen.set_value(inside);
        },
        options);
    EXPECT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(future.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(thread->name(), name);
    return future.get();
}

TEST(NamedThread, TheSystemGetsAtMost15BytesOfTheNameAndTheProgramTheWholeName)
{
    struct Case {
        std::string name, os_name;
    };
    Case const cases[] = {
        { "rpa video", "rpa video" },
        { "fifteen bytes!!", "fifteen bytes!!" },
        { "rpa uploads screenshots", "rpa uploads scr" },
    };
    for (auto const& [name, os_name] : cases) {
        SCOPED_TRACE(name);
        auto const seen = seen_inside(name);
        EXPECT_EQ(seen.os_name, os_name);
        EXPECT_EQ(seen.name, name);
    }
    EXPECT_EQ(seen_inside("").name, "");
    EXPECT_EQ(current_thread_name(), "main");
}

TEST(NamedThread, HonoursTheStackSize)
{
    std::size_t const stack_size = 256 * 1024;
    auto const seen = seen_inside("small stack", { .stack_size = stack_size });
    EXPECT_GE(seen.stack_size, stack_size);
    EXPECT_LT(seen.stack_size, 2 * stack_size); // Not the default of several megabytes.
    EXPECT_GE(seen_inside("big stack", { .stack_size = 64 * 1024 * 1024 }).stack_size, 64u * 1024 * 1024);

    auto refused = NamedThread::start("tiny stack", [](std::stop_token) {}, { .stack_size = 1 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to set the stack size of thread 'tiny stack': Invalid argument");
}

TEST(NamedThread, DestructionRequestsStopAndJoins)
{
    std::atomic<bool> saw_stop = false, finished = false;
    std::promise<void> running;
    auto running_future = running.get_future();
    {
        auto thread = NamedThread::start("waiter", [&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            running.set_value();
            std::unique_lock lock(mutex);
            saw_stop = wake.wait_for(lock, stop, deadline, [] { return false; }) || stop.stop_requested();
            std::this_thread::sleep_for(20ms); // The destructor waits for the body to return.
            finished = true;
        });
        ASSERT_TRUE(thread);
        ASSERT_EQ(running_future.wait_for(deadline), std::future_status::ready);
        EXPECT_TRUE(thread->joinable());
    }
    EXPECT_TRUE(saw_stop);
    EXPECT_TRUE(finished);

    // Moving a running thread into one that holds another stops and joins the old one first.
    std::atomic<int> stopped = 0;
    auto body = [&stopped](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, deadline, [] { return false; });
        ++stopped;
    };
    auto first = NamedThread::start("first", body);
    auto second = NamedThread::start("second", body);
    ASSERT_TRUE(first && second);
    *first = std::move(*second);
    EXPECT_EQ(stopped, 1);
    EXPECT_EQ(first->name(), "second");
    first->request_stop();
    first->join();
    EXPECT_EQ(stopped, 2);
    EXPECT_FALSE(first->joinable());
}

} // namespace
} // namespace larkspire
