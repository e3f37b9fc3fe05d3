#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log_fixture.h"
#include "logs/repeat_summaries.h"
#include "logs/throttle.h"
#include "logs/throttle_sites.h"

namespace larkspire::logs::test {
namespace {

using namespace std::chrono_literals;

constinit LogThrottle warnings { Level::Warning, std::chrono::seconds(60), "rpa" };

// Every call comes from this one place.
unsigned const warn_line = __LINE__ + 3;
void warn(std::string_view message, std::optional<std::string_view> suffix = std::nullopt)
{
    log_throttled(warnings, std::source_location::current(), message, suffix);
}

class ThrottleTest : public LogTest {
protected:
    void tick_at(std::chrono::system_clock::duration since_start)
    {
        m_clock.set_system_time(m_start + since_start);
        summarize_repeats_once(nullptr);
    }
    void warn_at(std::chrono::system_clock::duration since_start, std::string_view message)
    {
        m_clock.set_system_time(m_start + since_start);
        warn(message);
    }
    std::chrono::system_clock::time_point const m_start = m_clock.system_now(); // 12:00:00 UTC.
};

TEST_F(ThrottleTest, FiveWarningsGiveTwoLinesTheHiddenNoticeAndOneSummaryAfterThePeriod)
{
    for (auto at : { 0ms, 500ms, 1000ms, 1500ms, 2000ms })
        warn_at(at, "boom");
    std::vector<std::string> expected { "boom", "boom", "boom - these messages are hidden for the next 60 seconds" };
    EXPECT_EQ(messages(), expected);

    tick_at(60s); // 59 s after the third.
    EXPECT_EQ(messages(), expected);
    tick_at(61s);
    expected.push_back("boom - repeated 2 more times between 12:00:01 and 12:00:02");
    EXPECT_EQ(messages(), expected);
    for (auto const& line : lines()) {
        EXPECT_EQ(line["level"], "WARNING");
        EXPECT_EQ(line["loggerName"], "rpa");
        EXPECT_EQ(line["fileName"], "tests/logs/throttle_test.cpp");
        EXPECT_EQ(line["line"], warn_line);
    }

    // Silent for a whole period after its last occurrence: forgotten, and the next one is a first one again.
    tick_at(62s);
    warn_at(63s, "boom");
    expected.push_back("boom");
    EXPECT_EQ(messages(), expected);
}

TEST_F(ThrottleTest, TheSameMessageFromTwoPlacesIsCountedApart)
{
    for (int i = 0; i < 4; ++i) {
        log_throttled(warnings, std::source_location::current(), "same");
        log_throttled(warnings, std::source_location::current(), "same");
    }
    std::string const notice = "same - these messages are hidden for the next 60 seconds";
    EXPECT_EQ(messages(), (std::vector<std::string> { "same", "same", "same", "same", notice, notice }));
}

TEST_F(ThrottleTest, AChangingSuffixDoesNotDefeatHiding)
{
    for (int i = 1; i <= 4; ++i)
        warn("Request failed", fmt::format("trace {}", i));
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Request failed trace 1", "Request failed trace 2",
            "Request failed trace 3 - these messages are hidden for the next 60 seconds" }));
}

TEST_F(ThrottleTest, AnOccurrenceAfterThePeriodWritesTheSummaryOrTheNoticeAgain)
{
    for (int i = 0; i < 3; ++i)
        warn_at(0s, "x");
    warn_at(10s, "x");
    warn_at(60s, "x");
    warn_at(70s, "x");
    warn_at(120s, "x"); // Hidden at 70 s: the period from 60 s ends with a summary at 120 s.
    warn_at(180s, "x"); // Nothing hidden since 120 s.
    auto const all = messages();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[3], "x - repeated 2 more times between 12:00:00 and 12:01:00");
    EXPECT_EQ(all[4], "x - repeated 2 more times between 12:01:00 and 12:02:00");
    EXPECT_EQ(all[5], "x - these messages are hidden for the next 60 seconds");
}

TEST_F(ThrottleTest, The51stMessageOfAPlaceEvictsTheLeastRecentlySeenWithItsSummaryFirst)
{
    for (int i = 0; i < 5; ++i)
        warn_at(0s, "m0");
    for (int i = 1; i <= 50; ++i)
        warn_at(std::chrono::seconds(i) / 100, fmt::format("m{}", i)); // All within m0's period.
    auto all = messages();
    ASSERT_EQ(all.size(), 3u + 51u);
    EXPECT_EQ(all[52], "m0 - repeated 2 more times between 12:00:00 and 12:00:00");
    EXPECT_EQ(all[53], "m50");

    // m0 was forgotten: it starts over, and pushes out m1, which had nothing hidden.
    warn_at(1s, "m0");
    all = messages();
    ASSERT_EQ(all.size(), 55u);
    EXPECT_EQ(all.back(), "m0");
}

TEST_F(ThrottleTest, AClockSetBackKeepsHidingWithoutASummaryUntilItCatchesUp)
{
    for (int i = 0; i < 3; ++i)
        warn_at(0s, "late");
    // Set back by 30 s; the message goes on every 20 s.
    for (auto at : { -30s, -10s, 10s, 30s, 50s }) {
        warn_at(at, "late");
        tick_at(at + 5s);
    }
    EXPECT_EQ(messages().size(), 3u);
    tick_at(60s);
    EXPECT_EQ(messages().back(), "late - repeated 5 more times between 12:00:00 and 12:00:50");
}

TEST(Throttle, TimesAndPeriodsAreWrittenAsPromised)
{
    set_time_zone("UTC");
    auto const epoch = std::chrono::system_clock::time_point {};
    EXPECT_EQ(time_of_day(epoch + 3661s), "01:01:01");
    EXPECT_EQ(time_of_day(epoch - 1s), "?");
    EXPECT_EQ(
        format_repeat_summary("m", 7, epoch - 1s, epoch + 59s), "m - repeated 7 more times between ? and 00:00:59");
}

TEST_F(ThrottleTest, TheHidePeriodIsWrittenInSecondsWithoutAWholeFraction)
{
    static constinit LogThrottle short_site { Level::Error, std::chrono::milliseconds(1500), "rpa" };
    for (LogThrottle* site : { &short_site, &sites::update_failed }) {
        for (int i = 0; i < 3; ++i)
            log_throttled(*site, std::source_location::current(), "failed");
    }
    auto const all = messages();
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all[2], "failed - these messages are hidden for the next 1.5 seconds");
    EXPECT_EQ(all[5], "failed - these messages are hidden for the next 3600 seconds");
    EXPECT_EQ(lines()[5]["loggerName"], "updater::check");
}

class FakeScripts final : public ScriptLogSource {
public:
    void visit_running(std::function<void(std::mutex&, DeduplicatedLog&)> const& visit) override
    {
        if (running)
            visit(mutex, log);
    }
    bool running = true;
    std::mutex mutex;
    DeduplicatedLog log;
};

TEST_F(ThrottleTest, ScriptEntriesAreSummarisedUnderScriptAndSilentOnesForgotten)
{
    auto const now = m_clock.steady_now();
    auto entry = [&](Level level, std::uint64_t hidden, std::chrono::seconds started, std::chrono::seconds seen) {
        return DeduplicatedEntry { .level = level,
            .message = "text",
            .first_time = "11:59:00",
            .last_time = "11:59:50",
            .file = std::nullopt,
            .line = std::nullopt,
            .period_start = now - started,
            .last_seen = now - seen,
            .hide_period = 60s,
            .hidden = hidden };
    };
    FakeScripts scripts;
    scripts.log["due"] = entry(Level::Warning, 3, 60s, 10s);
    scripts.log["in file"] = entry(Level::Info, 1, 61s, 10s);
    scripts.log["in file"].file = "main.js";
    scripts.log["in file"].line = 7;
    scripts.log["not yet"] = entry(Level::Warning, 1, 30s, 30s);
    scripts.log["silent"] = entry(Level::Warning, 0, 60s, 60s);
    scripts.log["too fine"] = entry(Level::Trace, 2, 60s, 10s);

    scripts.running = false;
    summarize_repeats_once(&scripts);
    EXPECT_FALSE(std::filesystem::exists(log_file()));

    scripts.running = true;
    summarize_repeats_once(&scripts);
    auto const all = lines();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["message"], "text - repeated 3 more times between 11:59:00 and 11:59:50");
    EXPECT_EQ(all[0]["level"], "WARNING");
    EXPECT_EQ(all[0]["loggerName"], "script");
    EXPECT_EQ(all[0]["fileName"], "(unknown)");
    EXPECT_EQ(all[0]["line"], 0);
    EXPECT_EQ(all[1]["fileName"], "main.js");
    EXPECT_EQ(all[1]["line"], 7);

    EXPECT_FALSE(scripts.log.contains("silent"));
    ASSERT_TRUE(scripts.log.contains("due"));
    EXPECT_EQ(scripts.log["due"].hidden, 0u);
    EXPECT_EQ(scripts.log["due"].period_start, now);
    EXPECT_EQ(scripts.log["due"].first_time, "12:00:00");
    EXPECT_EQ(scripts.log["not yet"].hidden, 1u);
}

TEST_F(ThrottleTest, TheSummaryThreadTicksAndStopsWhenAsked)
{
    for (int i = 0; i < 4; ++i)
        warn_at(0s, "ticked");
    m_clock.set_system_time(m_start + 60s);
    auto thread = start_repeat_summaries(nullptr);
    ASSERT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(thread->name(), "log summaries");
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (messages().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(messages().back(), "ticked - repeated 1 more times between 12:00:00 and 12:00:00");
    auto const asked = std::chrono::steady_clock::now();
    thread->request_stop();
    thread->join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
}

} // namespace
} // namespace larkspire::logs::test
