// The input filter's decision on a manual clock: keys held since the start, presses during the execution, the
// pause window's clicks, movement bursts, the wheel, DPI scaling, late hooks and the report.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/engine/context.h"
#include "rpa/engine/input_filter.h"

namespace larkspire::rpa::input_filter {
namespace {

using namespace std::chrono_literals;
using Kind = platform::InputEvent::Kind;

// Hooks that hand the filter's handler to the test and hold whatever keys the test says.
class FakeHooks final : public platform::InputHooks {
public:
    Result<platform::HooksStarted> start(platform::InputEventHandler handler) override
    {
        m_handler = std::move(handler);
        return platform::HooksStarted { blocking_failure };
    }
    void stop() override
    {
        m_handler = nullptr;
        ++stops;
    }
    std::vector<std::uint32_t> keys_down() override { return held; }
    std::uint32_t dpi() override { return dots_per_inch; }
    bool remote_session() override { return false; }

    // The filter's answer: held back or not; none when the hooks are stopped.
    std::optional<bool> send(platform::InputEvent const& event)
    {
        if (!m_handler)
            return std::nullopt;
        return m_handler(event);
    }

    std::vector<std::uint32_t> held;
    std::uint32_t dots_per_inch = 96;
    std::string blocking_failure;
    int stops = 0;

private:
    platform::InputEventHandler m_handler;
};

platform::InputEvent key(Kind kind, std::uint32_t code)
{
    return { kind, code, 0, 0, 0, false };
}
platform::InputEvent button(Kind kind, std::uint32_t code, double x, double y)
{
    return { kind, code, x, y, 0, false };
}
platform::InputEvent move(double distance)
{
    return { Kind::Move, 0, 0, 0, distance, false };
}

class InputFilterTest : public logs::test::LogTest {
protected:
    InputFilterTest()
    {
        RpaContext::Parts parts;
        parts.time = &m_clock;
        context = std::make_shared<RpaContext>(std::move(parts));
    }
    void start()
    {
        filter.start(context);
        m_clock.advance(1s); // Past the first second, whose movements are never measured.
    }
    bool input_signalled() { return context->clock().take_input(); }
    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }

    FakeHooks hooks;
    InputFilter filter { &hooks, m_clock };
    std::shared_ptr<RpaContext> context;
};

TEST_F(InputFilterTest, KeysHeldSinceTheStartRepeatAndReleaseButLaterPressesAreHeldBack)
{
    hooks.held = { 50 };
    start();
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 50)), false) << "auto-repeat of a key held at the start";
    EXPECT_EQ(hooks.send(key(Kind::KeyUp, 50)), false);
    EXPECT_FALSE(input_signalled());
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 50)), true) << "pressed again during the execution";
    EXPECT_TRUE(input_signalled());
    EXPECT_EQ(hooks.send(key(Kind::KeyUp, 50)), true);
    EXPECT_EQ(hooks.send(key(Kind::KeyUp, 60)), false) << "pressed before the start, released now";
    platform::InputEvent own = key(Kind::KeyDown, 61);
    own.own = true;
    EXPECT_EQ(hooks.send(own), false);
    EXPECT_FALSE(input_signalled());
}

TEST_F(InputFilterTest, WhilePausedClicksOnTheWindowPassAndMovesPass)
{
    start();
    filter.pause_for_window({ 100, 100, 200, 150 });
    EXPECT_EQ(hooks.send(button(Kind::ButtonDown, 1, 100, 149.5)), false);
    EXPECT_EQ(hooks.send(button(Kind::ButtonUp, 1, 100, 149.5)), false);
    EXPECT_FALSE(input_signalled());
    EXPECT_EQ(hooks.send(button(Kind::ButtonDown, 1, 200, 120)), true) << "right edge is outside";
    EXPECT_TRUE(input_signalled());
    EXPECT_EQ(hooks.send(move(1000)), false);
    EXPECT_FALSE(input_signalled());
    filter.resume_blocking();
    EXPECT_EQ(hooks.send(button(Kind::ButtonUp, 1, 200, 120)), true) << "its release stays held after the pause";
}

TEST_F(InputFilterTest, MovementPausesOnlyInBurstsOfThreeHundredPixelsASecond)
{
    hooks.dots_per_inch = 192;
    filter.start(context);
    EXPECT_EQ(hooks.send(move(5000)), true) << "held back in the first second";
    EXPECT_FALSE(input_signalled()) << "but never measured";
    m_clock.advance(1s);
    EXPECT_EQ(hooks.send(move(299)), true);
    EXPECT_FALSE(input_signalled()) << "299 px at 192 DPI count 149.5";
    m_clock.advance(1s);
    EXPECT_EQ(hooks.send(move(301)), true);
    EXPECT_TRUE(input_signalled()) << "an entry exactly one second old still counts";
    m_clock.advance(1001ms);
    EXPECT_EQ(hooks.send(move(598)), true);
    EXPECT_FALSE(input_signalled());
    EXPECT_EQ(hooks.send(platform::InputEvent { Kind::Wheel, 0, 0, 0, 0, false }), true);
    EXPECT_FALSE(input_signalled()) << "the wheel never pauses";
}

TEST_F(InputFilterTest, LateHooksAndRefusedGrabsAreFailuresThatTheReportNamesOnce)
{
    start();
    EXPECT_FALSE(filter.decide({ Kind::KeyDown, 1, 0, 0, 0, true, false }, 249ms));
    EXPECT_TRUE(filter.pauses_on_input());
    EXPECT_FALSE(filter.decide({ Kind::KeyDown, 1, 0, 0, 0, true, false }, 250ms));
    EXPECT_FALSE(filter.pauses_on_input());
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 9)), true);
    filter.report();
    EXPECT_TRUE(logged("Input filter failed (the hook answered 250 ms late), 1 events discarded"));
    EXPECT_EQ(hooks.stops, 1) << "the devices are let go";
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 9)), std::nullopt);
    filter.report();
    EXPECT_EQ(hooks.stops, 1);

    hooks.blocking_failure = "the X server refused to grab \"keyboard\" (AlreadyGrabbed)";
    start();
    EXPECT_TRUE(
        logged("Failed to install the input filter: the X server refused to grab \"keyboard\" (AlreadyGrabbed)"));
    EXPECT_FALSE(filter.pauses_on_input());
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 9)), true) << "observed: it still pauses the execution";
    EXPECT_TRUE(input_signalled());
    filter.report();
    EXPECT_TRUE(logged("Input filter failed (not installed), 1 events discarded"));

    InputFilter without(nullptr, m_clock);
    without.start(context);
    without.report();
    EXPECT_TRUE(logged("Input filter failed (not installed), 0 events discarded"));
}

TEST_F(InputFilterTest, TheCursorMovingWhileBlockedIsAFailure)
{
    start();
    context->note_cursor_moved();
    filter.report();
    EXPECT_TRUE(logged("Input filter failed (the cursor moved while the mouse was blocked), 0 events discarded"));
    context->note_cursor_moved(); // The filter is off and no longer hears it.
}

TEST_F(InputFilterTest, AStopGivesTheInputBackAtOnceAndALateStopOfAnEndedExecutionLeavesTheNextAlone)
{
    start();
    context->stop(StopReason::TimeLimit);
    EXPECT_EQ(hooks.stops, 1) << "the devices are let go at the stop, not at the end of the execution";
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 9)), std::nullopt);
    EXPECT_TRUE(logged("Input filter working, 0 events discarded"));
    filter.report(); // The end of the execution: the report is written once.
    EXPECT_EQ(std::ranges::count(messages(), "Input filter working, 0 events discarded"), 1);

    auto const ended = context;
    RpaContext::Parts parts;
    parts.time = &m_clock;
    context = std::make_shared<RpaContext>(std::move(parts));
    start();
    ended->stop(StopReason::User);
    EXPECT_TRUE(filter.pauses_on_input());
    EXPECT_EQ(hooks.send(key(Kind::KeyDown, 9)), true);
}

} // namespace
} // namespace larkspire::rpa::input_filter
