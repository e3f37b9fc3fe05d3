#include "rpa/engine/progress_state.h"

#include <gtest/gtest.h>

namespace larkspire::rpa {
namespace {

TEST(ProgressState, AMinimalStateWritesOnlyTheMembersThatAreAlwaysThere)
{
    ProgressState state;
    state.started_at_ms = 1700000000123;
    EXPECT_EQ(json::dump(state.to_json()),
        R"({"items":[],"startedAtMs":1700000000123,"isPaused":false,"pausesOn":"movement","isAtBottom":false})");
}

TEST(ProgressState, AFullStateWritesEveryMemberInItsPlace)
{
    ProgressState const state {
        .title = "Facturen \"verwerken\"\n\\ ok",
        .items
        = { { "a", "Eerste", Mark::Done }, { "b", "Tweede", Mark::Neutral }, { "c", "Derde\u0001", Mark::Open } },
        .last_done = "a",
        .text = "Bezig… 50%",
        .started_at_ms = 1000,
        .is_paused = true,
        .paused_at_ms = 2500,
        .pauses_on = PausesOn::Input,
        .is_at_bottom = true,
    };
    EXPECT_EQ(json::dump(state.to_json()),
        R"({"title":"Facturen \"verwerken\"\n\\ ok","items":[{"key":"a","label":"Eerste","mark":"done"},)"
        R"({"key":"b","label":"Tweede","mark":"neutral"},{"key":"c","label":"Derde\u0001","mark":"open"}],)"
        R"("lastDone":"a","text":"Bezig… 50%","startedAtMs":1000,"isPaused":true,"pausedAtMs":2500,)"
        R"("pausesOn":"input","isAtBottom":true})");
}

} // namespace
} // namespace larkspire::rpa
