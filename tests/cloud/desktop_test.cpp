// The wait for a cloud computer's desktop on a fake clock: the taskbar, the quiet ticks, the limit, the CPU use
// between samples.
#include "cloud/desktop.h"

#include <chrono>
#include <functional>
#include <stop_token>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"

namespace larkspire::cloud::desktop {
namespace {

using namespace std::chrono_literals;

// Time moves only by the sleeps.
class FakeWaits final : public ThreadWaits {
public:
    std::chrono::steady_clock::time_point now() const override { return m_now; }
    bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token const& stop) override
    {
        if (stop.stop_requested())
            return false;
        m_now += duration;
        return true;
    }
    std::chrono::seconds elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(m_now - m_start); }

private:
    std::chrono::steady_clock::time_point const m_start {};
    std::chrono::steady_clock::time_point m_now {};
};

// 100 units of CPU time a second, of which the machine spent `busy_percent(second)` busy.
class FakeCpu final : public platform::CpuTimesSource {
public:
    FakeCpu(FakeWaits const& waits, std::function<std::uint64_t(std::int64_t)> busy_percent)
        : m_waits(waits)
        , m_busy_percent(std::move(busy_percent))
    {
    }
    Result<platform::CpuTimes> sample() override
    {
        for (; m_seconds < m_waits.elapsed().count(); ++m_seconds) {
            m_times.total += 100;
            m_times.busy += m_busy_percent(m_seconds + 1);
        }
        return m_times;
    }

private:
    FakeWaits const& m_waits;
    std::function<std::uint64_t(std::int64_t)> m_busy_percent;
    platform::CpuTimes m_times;
    std::int64_t m_seconds = 0;
};

class DesktopWaitTest : public logs::test::LogTest {
protected:
    FakeWaits waits;
};

TEST_F(DesktopWaitTest, ReadyAfterThreeQuietSecondsOnceTheTaskbarIsThere)
{
    // The taskbar at 20 s; busy until 40 s, quiet from then on.
    FakeCpu cpu(waits, [](std::int64_t second) { return second <= 40 ? 80 : 10; });
    wait_until_ready({ .cpu = cpu, .taskbar_shown = [&] { return waits.elapsed() >= 20s; }, .waits = waits }, {});
    EXPECT_EQ(waits.elapsed(), 43s);
    EXPECT_TRUE(logged_starting("Windows is ready after 43 seconds (taskbar after 20 seconds), CPU use per second: "
                                "[80.0, 80.0,"));
    EXPECT_TRUE(messages().back().ends_with("80.0, 80.0, 10.0, 10.0, 10.0]")) << messages().back();
}

TEST_F(DesktopWaitTest, QuietSecondsBeforeTheTaskbarDoNotCount)
{
    FakeCpu cpu(waits, [](std::int64_t) { return 5; });
    wait_until_ready({ .cpu = cpu, .taskbar_shown = [&] { return waits.elapsed() >= 10s; }, .waits = waits }, {});
    // The tick that finds the taskbar counts.
    EXPECT_EQ(waits.elapsed(), 12s);
}

TEST_F(DesktopWaitTest, WithoutATaskbarTheWaitEndsAtTheLimit)
{
    FakeCpu cpu(waits, [](std::int64_t) { return 0; });
    wait_until_ready({ .cpu = cpu, .taskbar_shown = [] { return false; }, .waits = waits }, {});
    EXPECT_EQ(waits.elapsed(), 120s);
    EXPECT_TRUE(logged_starting("Windows is still starting after 120 seconds (no taskbar), logging in anyway. CPU use "
                                "per second: [0.0, 0.0,"));
}

TEST_F(DesktopWaitTest, AStopEndsTheWait)
{
    FakeCpu cpu(waits, [](std::int64_t) { return 0; });
    std::stop_source stop;
    stop.request_stop();
    wait_until_ready({ .cpu = cpu, .taskbar_shown = [] { return false; }, .waits = waits }, stop.get_token());
    EXPECT_EQ(waits.elapsed(), 0s);
    EXPECT_FALSE(logged_starting("Windows is"));
}

TEST(CpuUse, BetweenTwoSamples)
{
    using platform::CpuTimes;
    EXPECT_EQ(cpu_use(CpuTimes { 10, 100 }, CpuTimes { 40, 200 }), 30);
    // Without an earlier sample, with one that isn't earlier, or without a sample now: all busy.
    EXPECT_EQ(cpu_use(std::nullopt, CpuTimes { 40, 200 }), 100);
    EXPECT_EQ(cpu_use(CpuTimes { 10, 200 }, CpuTimes { 40, 200 }), 100);
    EXPECT_EQ(cpu_use(CpuTimes { 10, 100 }, std::nullopt), 100);
    // Busy time that went back counts as none.
    EXPECT_EQ(cpu_use(CpuTimes { 50, 100 }, CpuTimes { 40, 200 }), 0);
    EXPECT_EQ(samples_text({}), "[]");
    EXPECT_EQ(samples_text({ 100, 37, 12.5 }), "[100.0, 37.0, 12.5]");
}

} // namespace
} // namespace larkspire::cloud::desktop
