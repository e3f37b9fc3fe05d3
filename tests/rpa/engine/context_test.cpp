#include "rpa/engine/context.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/clock.h"
#include "logs/log_fixture.h"
#include "rpa/engine/pause.h"
#include "rpa/engine/time_limit.h"
#include "support/fake_execution_ui.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

class RpaContextTest : public logs::test::LogTest {
protected:
    std::shared_ptr<RpaContext> make_context(std::string execution_id = "exec-1")
    {
        return std::make_shared<RpaContext>(RpaContext::Parts {
            .execution_id = std::move(execution_id),
            .temp_dir = "/data/temp/0123456789abcdef0123456789abcdef",
            .input = JsonMap { { "name", "Ann" } },
            .config = JsonMap { { "feature", true } },
            .extension_versions = { { "CHROME", "1.2.3" } },
            .backend = nullptr,
            .ui = m_ui,
            .window_cover = nullptr,
            .window_cover_generation = 7,
            .time = &m_time,
            .screen = nullptr,
            .desktop_input = nullptr,
            .image_locate_seams = nullptr,
        });
    }

    // Waits for a condition with a deadline.
    template <typename Condition> bool eventually(Condition condition)
    {
        auto const deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    ManualClock m_time;
    std::shared_ptr<test::FakeExecutionUi> m_ui = std::make_shared<test::FakeExecutionUi>();
};

TEST_F(RpaContextTest, StartsWithTheRequestsCopiesAndEmptyGroups)
{
    auto context = make_context();
    EXPECT_EQ(context->execution_id(), "exec-1");
    EXPECT_EQ(context->temp_dir(), "/data/temp/0123456789abcdef0123456789abcdef");
    EXPECT_EQ(context->config()->at("feature"), true);
    EXPECT_EQ(context->configured_extension_versions().at("CHROME"), "1.2.3");
    EXPECT_EQ(context->window_cover_generation(), 7u);
    EXPECT_EQ(context->input_values().lock()->value().at("name"), "Ann");

    EXPECT_FALSE(context->is_stopped());
    EXPECT_FALSE(context->stop_reason());
    EXPECT_FALSE(context->default_area());
    EXPECT_EQ(context->clock().elapsed(), 0ns);
    EXPECT_TRUE(context->results().lock()->outputs.empty());
    EXPECT_TRUE(context->fetched_inputs().lock()->empty());
    EXPECT_TRUE(context->images().lock()->images.empty());
    EXPECT_FALSE(context->monitors().lock()->monitors);
    EXPECT_FALSE(context->clipboard().lock()->expected_copy);
    EXPECT_FALSE(context->clipboard().lock()->saved);
    EXPECT_FALSE(std::filesystem::exists(context->temp_dir()));
}

TEST_F(RpaContextTest, TheFirstStopReasonWinsAndOnlyAUserStopThatCameFirstTellsTheWindows)
{
    struct Case {
        char const* name;
        std::vector<StopReason> stops;
        StopReason kept;
        int told;
    };
    Case const cases[] = {
        { "user twice", { StopReason::User, StopReason::User }, StopReason::User, 1 },
        { "user, then logout and time limit", { StopReason::User, StopReason::Logout, StopReason::TimeLimit },
            StopReason::User, 1 },
        { "time limit, then user", { StopReason::TimeLimit, StopReason::User }, StopReason::TimeLimit, 0 },
        { "logout", { StopReason::Logout }, StopReason::Logout, 0 },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        m_ui = std::make_shared<test::FakeExecutionUi>();
        auto context = make_context();
        for (auto reason : row.stops)
            context->stop(reason);
        EXPECT_TRUE(context->is_stopped());
        EXPECT_EQ(context->stop_reason(), row.kept);
        EXPECT_EQ(m_ui->stopped_by_user.load(), row.told);
    }
}

TEST_F(RpaContextTest, RacingStopsAgreeOnOneReason)
{
    for (int round = 0; round < 20; ++round) {
        m_ui = std::make_shared<test::FakeExecutionUi>();
        auto context = make_context();
        std::atomic<bool> go = false;
        std::vector<std::jthread> threads;
        for (auto reason : { StopReason::User, StopReason::Logout, StopReason::TimeLimit, StopReason::User }) {
            threads.emplace_back([&, reason] {
                while (!go.load())
                    std::this_thread::yield();
                context->stop(reason);
            });
        }
        go = true;
        threads.clear();
        ASSERT_TRUE(context->stop_reason());
        // The windows hear of a stop by the user exactly when that is the reason kept.
        EXPECT_EQ(m_ui->stopped_by_user.load(), *context->stop_reason() == StopReason::User ? 1 : 0);
    }
}

TEST_F(RpaContextTest, AStopEndsSleepsAndWaitsWhilePaused)
{
    auto context = make_context();
    context->clock().lock()->pause_start = m_time.steady_now();
    auto waiter = std::async(std::launch::async, [&] { return pause::wait_while_paused(*context); });
    auto sleeper = std::async(std::launch::async, [&] { return context->stop_signal().sleep(1h); });
    context->stop(StopReason::User);
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), execution_stopped);
    EXPECT_EQ(sleeper.get(), execution_stopped);
}

TEST_F(RpaContextTest, SettingTheDefaultAreaLogsItWhenAsked)
{
    auto context = make_context();
    context->set_default_area(Box { 10, -20, 300, 400 }, true);
    EXPECT_EQ(context->default_area(), (Box { 10, -20, 300, 400 }));
    context->set_default_area(Box { 1, 2, 3, 4 }, false);
    EXPECT_EQ(context->default_area(), (Box { 1, 2, 3, 4 }));
    context->set_default_area(std::nullopt, true);
    EXPECT_FALSE(context->default_area());
    EXPECT_EQ(messages(),
        (std::vector<std::string> {
            "Setting default area to Box(x=10, y=-20, width=300, height=400)", "Setting default area to none" }));
    EXPECT_EQ(lines().at(0)["loggerName"], "rpa::execution");
}

TEST_F(RpaContextTest, TheTimeLimitStopsTheExecutionOnceItRunsOut)
{
    auto context = make_context("exec-late");
    StopSignal cancel;
    time_limit(cancel, *context, 10ms);
    EXPECT_EQ(context->stop_reason(), StopReason::TimeLimit);
    EXPECT_EQ(m_ui->stopped_by_user.load(), 0);
    EXPECT_EQ(
        messages(), (std::vector<std::string> { "Stopping execution exec-late after its time limit of 0.01 seconds" }));
    EXPECT_EQ(lines().at(0)["loggerName"], "rpa");
}

TEST_F(RpaContextTest, ACancelledTimeLimitEndsWithoutALine)
{
    auto context = make_context();
    StopSignal cancel;
    cancel.stop();
    time_limit(cancel, *context, 0ns);
    EXPECT_FALSE(context->is_stopped());
    EXPECT_TRUE(messages().empty());
}

TEST_F(RpaContextTest, TheTimeLimitThreadFiresOrEndsWithItsOwner)
{
    auto context = make_context();
    {
        auto limit = TimeLimit::start(context, 20ms);
        ASSERT_TRUE(limit) << limit.error().message;
        EXPECT_TRUE(eventually([&] { return context->is_stopped(); }));
    }
    EXPECT_EQ(context->stop_reason(), StopReason::TimeLimit);

    auto other = make_context("exec-2");
    for (bool cancel_first : { true, false }) {
        SCOPED_TRACE(cancel_first);
        // Both a cancel and the owner going away end the full limit without waiting it out.
        auto limit = TimeLimit::start(other, execution_time_limit);
        ASSERT_TRUE(limit) << limit.error().message;
        if (cancel_first)
            limit->cancel();
    }
    EXPECT_FALSE(other->is_stopped());
    EXPECT_EQ(messages().size(), 1u);
}

TEST(TimeLimit, Is590SecondsUnlessTheDeveloperConfigurationShortensIt)
{
    BuildSettings settings;
    EXPECT_EQ(configured_time_limit(settings), 590s);
    settings.durations.emplace("executionTimeLimitSeconds", 1500ms);
    EXPECT_EQ(configured_time_limit(settings), 1500ms);
}

} // namespace
} // namespace larkspire::rpa
