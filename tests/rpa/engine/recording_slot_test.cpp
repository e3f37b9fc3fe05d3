// The process's current recording: a new one stops the previous one at once; an ended execution's recording is
// stopped after its delay, or at once when the slot goes first.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "rpa/engine/recording_slot.h"

namespace larkspire::rpa {
namespace {

using namespace std::chrono_literals;

TEST(RecordingSlot, ANewRecordingStopsThePreviousOneOnlyWhenItStillRuns)
{
    RecordingSlot slot;
    auto first = std::make_shared<StopSignal>();
    auto second = std::make_shared<StopSignal>();
    auto third = std::make_shared<StopSignal>();
    EXPECT_FALSE(slot.replace(first));
    EXPECT_TRUE(slot.replace(second));
    EXPECT_TRUE(first->is_stopped());
    second->stop();
    EXPECT_FALSE(slot.replace(third)) << "a recording that had ended by itself was counted as stopped";
}

TEST(RecordingSlot, DelayedStopsComeAfterTheirDelayOrWhenTheSlotGoes)
{
    auto soon = std::make_shared<StopSignal>();
    auto late = std::make_shared<StopSignal>();
    auto const started = std::chrono::steady_clock::now();
    {
        RecordingSlot slot;
        ASSERT_TRUE(slot.stop_after(soon, 50ms));
        EXPECT_FALSE(soon->is_stopped());
        EXPECT_FALSE(soon->sleep(10s)) << "not stopped after its delay";
        EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
        // The finished stop thread is joined when the next one starts.
        ASSERT_TRUE(slot.stop_after(late, 1h));
    }
    EXPECT_TRUE(late->is_stopped());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

} // namespace
} // namespace larkspire::rpa
