#include "base/channel.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire {
namespace {

using Ints = Channel<int, Overflow::Unbounded>;

TEST(Channel, KeepsOrderAcrossThreadsAndNeverRefusesWhileOpen)
{
    Ints channel;
    constexpr int count = 10'000;
    std::jthread sender([&] {
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(channel.push(i));
        channel.finish();
    });
    std::vector<int> received;
    while (auto item = channel.pop())
        received.push_back(*item);
    ASSERT_EQ(received.size(), std::size_t { count });
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(received[i], i);
    EXPECT_TRUE(channel.drained());
}

TEST(Channel, CloseDropsWhatIsQueuedRefusesPushesAndWakesTheReceiver)
{
    Ints channel;
    ASSERT_TRUE(channel.push(1));
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> const watched = held;
    Channel<std::shared_ptr<int>, Overflow::Unbounded> owners;
    ASSERT_TRUE(owners.push(std::move(held)));

    std::optional<int> woken = 5;
    std::jthread receiver([&] {
        (void)channel.pop(); // The 1.
        woken = channel.pop();
    });
    owners.close();
    EXPECT_TRUE(watched.expired());
    EXPECT_FALSE(owners.push(std::make_shared<int>(8)));

    channel.close();
    receiver.join();
    EXPECT_EQ(woken, std::nullopt);
    EXPECT_FALSE(channel.push(2));
    EXPECT_TRUE(channel.closed());
    EXPECT_EQ(channel.try_pop(), std::nullopt);
    EXPECT_EQ(channel.pop_until(std::chrono::steady_clock::now() + std::chrono::hours(1)), std::nullopt);
}

TEST(Channel, FinishLetsTheQueuedItemsBeReceivedThenEnds)
{
    Ints channel;
    ASSERT_TRUE(channel.push(1));
    ASSERT_TRUE(channel.push(2));
    channel.finish();
    EXPECT_FALSE(channel.push(3));
    EXPECT_FALSE(channel.drained());
    EXPECT_FALSE(channel.closed());
    EXPECT_EQ(channel.pop(), 1);
    EXPECT_EQ(channel.pop_until(std::chrono::steady_clock::now() + std::chrono::hours(1)), 2);
    EXPECT_EQ(channel.pop(), std::nullopt);
    EXPECT_TRUE(channel.drained());
}

TEST(Channel, PopUntilGivesUpAtItsDeadlineOnlyWhenNothingIsQueued)
{
    Ints channel;
    EXPECT_EQ(channel.pop_until(std::chrono::steady_clock::now()), std::nullopt);
    EXPECT_EQ(channel.try_pop(), std::nullopt);
    ASSERT_TRUE(channel.push(4));
    EXPECT_EQ(channel.pop_until(std::chrono::steady_clock::time_point::min()), 4);
}

TEST(Channel, TheListenerHearsOfPushesAndTheEndButNotAfterClose)
{
    Ints channel;
    ASSERT_TRUE(channel.push(1));
    int calls = 0;
    channel.set_listener([&] { ++calls; });
    EXPECT_EQ(calls, 1) << "items were queued when it was set";
    ASSERT_TRUE(channel.push(2));
    EXPECT_EQ(calls, 2);
    channel.finish();
    EXPECT_EQ(calls, 3);

    Ints ended;
    ended.finish();
    int ended_calls = 0;
    ended.set_listener([&] { ++ended_calls; });
    EXPECT_EQ(ended_calls, 1) << "finished when it was set";

    Ints closed;
    int closed_calls = 0;
    closed.set_listener([&] { ++closed_calls; });
    EXPECT_EQ(closed_calls, 0);
    closed.close();
    EXPECT_FALSE(closed.push(1));
    closed.finish();
    EXPECT_EQ(closed_calls, 0);
}

} // namespace
} // namespace larkspire
