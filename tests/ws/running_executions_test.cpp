// The record of the running executions in a real folder: added, forgotten, replaced when broken.
#include "ws/running_executions.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace larkspire::ws {
namespace {

using Ids = std::vector<std::string>;

TEST(RunningExecutions, RecordedUntilForgottenAndTheFileGoesWithTheLast)
{
    test::TempFolder folder;
    auto const file = folder / "running_executions.json";
    EXPECT_EQ(recorded_running_executions(folder.path()).value(), Ids {});
    EXPECT_TRUE(forget_running_executions(folder.path(), { "a" })); // Nothing recorded: nothing to do.

    ASSERT_TRUE(record_running_execution(folder.path(), "a"));
    ASSERT_TRUE(record_running_execution(folder.path(), "b"));
    ASSERT_TRUE(record_running_execution(folder.path(), "a"));
    EXPECT_EQ(recorded_running_executions(folder.path()).value(), (Ids { "a", "b" }));

    ASSERT_TRUE(forget_running_executions(folder.path(), { "a", "unknown" }));
    EXPECT_EQ(recorded_running_executions(folder.path()).value(), Ids { "b" });
    ASSERT_TRUE(forget_running_executions(folder.path(), { "b" }));
    EXPECT_FALSE(std::filesystem::exists(file));

    // A broken record is an error to read, and an execution that starts replaces it.
    std::ofstream(file) << "{not json";
    EXPECT_FALSE(recorded_running_executions(folder.path()));
    ASSERT_TRUE(record_running_execution(folder.path(), "c"));
    EXPECT_EQ(recorded_running_executions(folder.path()).value(), Ids { "c" });
}

} // namespace
} // namespace larkspire::ws
