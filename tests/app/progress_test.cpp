// The process's progress record: start times of attempts, pauses, and when its listener hears of a change.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/progress.h"

namespace larkspire::windows {
namespace {

using namespace std::chrono_literals;

std::uint64_t ms(ManualClock const& clock)
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count());
}

rpa::ProgressWindowInfo info(std::optional<std::string> attempt, std::vector<rpa::DeclaredItem> checklist = {})
{
    return { .attempt_id = std::move(attempt), .title = "Facturen", .checklist = std::move(checklist) };
}

class ProgressRecordTest : public testing::Test {
protected:
    // Opens a state whose listener records what it hears.
    rpa::ProgressState open(rpa::ProgressWindowInfo const& information)
    {
        auto [created, state] = record.show_execution(
            information, false, [this](rpa::ProgressState const& heard) { this->heard.push_back(heard); });
        EXPECT_TRUE(created);
        return state;
    }

    ManualClock clock;
    ProgressRecord record { clock };
    std::vector<rpa::ProgressState> heard;
};

TEST_F(ProgressRecordTest, AnAttemptSentAgainKeepsItsStartANewOrAbsentIdStartsNow)
{
    std::uint64_t const first = record.execution_started_at_ms("a-1");
    clock.advance(5s);
    EXPECT_EQ(record.execution_started_at_ms("a-1"), first);
    EXPECT_EQ(record.execution_started_at_ms("a-2"), first + 5000);
    clock.advance(1s);
    EXPECT_EQ(record.execution_started_at_ms(std::nullopt), first + 6000);
    clock.advance(1s);
    // None never matches none: each execution without an id starts afresh.
    EXPECT_EQ(record.execution_started_at_ms(std::nullopt), first + 7000);

    // The state of an open set of windows takes the start of its attempt when one is sent again.
    auto const started = open(info("b")).started_at_ms;
    clock.advance(3s);
    auto [created, again] = record.show_execution(info("b"), false, {});
    EXPECT_FALSE(created);
    EXPECT_EQ(again.started_at_ms, started);
}

TEST_F(ProgressRecordTest, PausingTwiceKeepsTheFirstStartAndResumingMovesTheStartsOnce)
{
    auto const started = open(info("a")).started_at_ms;
    clock.advance(2s);
    record.set_progress_paused(true);
    std::uint64_t const paused_at = ms(clock);
    clock.advance(3s);
    record.set_progress_paused(true);
    EXPECT_EQ(record.progress_snapshot()->paused_at_ms, paused_at);
    clock.advance(4s);
    record.set_progress_paused(false);
    record.set_progress_paused(false);

    auto const state = *record.progress_snapshot();
    EXPECT_FALSE(state.is_paused);
    EXPECT_EQ(state.paused_at_ms, std::nullopt);
    EXPECT_EQ(state.started_at_ms, started + 7000);
    // The attempt's own start moved by the same span, so that the attempt sent again shows the same running time.
    EXPECT_EQ(record.execution_started_at_ms("a"), started + 7000);
    // Paused, the second pause (no change), resumed; the second resume changed nothing.
    EXPECT_EQ(heard.size(), 2u);
}

TEST_F(ProgressRecordTest, TheListenerHearsOnlyChangesAndNothingChangesWithoutAState)
{
    record.set_progress_text("ignored");
    EXPECT_EQ(record.progress_snapshot(), std::nullopt);

    open(info(std::nullopt));
    record.set_progress_text("Stap 1");
    record.set_progress_text("Stap 1");
    record.set_pauses_on(false); // Movement already.
    record.set_pauses_on(true);
    record.set_progress_text(std::nullopt);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].text, "Stap 1");
    EXPECT_EQ(heard[1].pauses_on, rpa::PausesOn::Input);
    EXPECT_EQ(heard[2].text, std::nullopt);

    record.clear();
    record.set_progress_text("after");
    EXPECT_EQ(heard.size(), 3u);
    EXPECT_EQ(record.progress_snapshot(), std::nullopt);
}

TEST_F(ProgressRecordTest, NewItemsReplaceTheListEndAPauseAndKeepTheLastDoneOnlyWhileDone)
{
    open(info(std::nullopt, { { "a", "A", "done" }, { "b", "B", std::nullopt } }));
    record.update([](rpa::ProgressState& state) {
        state.last_done = "a";
        state.text = "bezig";
    });
    record.set_progress_paused(true);
    clock.advance(10s);
    auto const started = record.progress_snapshot()->started_at_ms;

    record.set_progress_items(info(std::nullopt, { { "a", "A", "warning" }, { "b", "B", "failed" } }));
    auto state = *record.progress_snapshot();
    EXPECT_EQ(state.last_done, "a"); // "warning" counts as done.
    EXPECT_EQ(state.text, std::nullopt);
    EXPECT_FALSE(state.is_paused);
    EXPECT_EQ(state.started_at_ms, started + 10000);
    EXPECT_EQ(state.items,
        (std::vector<rpa::ProgressItem> { { "a", "A", rpa::Mark::Done }, { "b", "B", rpa::Mark::Neutral } }));

    record.set_progress_items(info(std::nullopt, { { "a", "A", "skipped" } }));
    EXPECT_EQ(record.progress_snapshot()->last_done, std::nullopt);
}

} // namespace
} // namespace larkspire::windows
