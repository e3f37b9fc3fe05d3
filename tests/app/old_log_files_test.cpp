// The log files of the old folder "logs", moved to the application data folder at start.
#include "app/old_log_files.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;

class OldLogFiles : public testing::Test {
protected:
    void write(fs::path const& file, std::string const& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        for (auto const& entry : fs::recursive_directory_iterator(m_folder.path()))
            found.push_back(fs::relative(entry.path(), m_folder.path()).string());
        std::ranges::sort(found);
        return found;
    }

    test::TempFolder m_folder;
};

TEST_F(OldLogFiles, NothingToMoveCreatesNothingAndSaysNothing)
{
    testing::internal::CaptureStderr();
    move_old_log_files(m_folder.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(names(), std::vector<std::string> {});
}

TEST_F(OldLogFiles, OldEntriesFollowTheNewOnesAndTheEmptiedFolderGoesAtTheNextStart)
{
    write(m_folder / "logs.jsonl", "new\n");
    write(m_folder / "logs" / "logs.jsonl", "old\n");
    write(m_folder / "logs" / "logs.uploading.jsonl", "sending\n");
    move_old_log_files(m_folder.path());
    EXPECT_EQ(test::read_text_file(m_folder / "logs.jsonl"), "new\nold\n");
    EXPECT_EQ(test::read_text_file(m_folder / "logs.uploading.jsonl"), "sending\n");
    EXPECT_EQ(names(), (std::vector<std::string> { "logs", "logs.jsonl", "logs.uploading.jsonl" }));

    move_old_log_files(m_folder.path());
    EXPECT_EQ(names(), (std::vector<std::string> { "logs.jsonl", "logs.uploading.jsonl" }));
    EXPECT_EQ(test::read_text_file(m_folder / "logs.jsonl"), "new\nold\n");
}

TEST_F(OldLogFiles, AFileThatCantTakeTheOldEntriesLeavesThemWhereTheyAre)
{
    write(m_folder / "logs" / "logs.jsonl", "old\n");
    fs::create_directories(m_folder / "logs.jsonl");
    testing::internal::CaptureStderr();
    move_old_log_files(m_folder.path());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        fmt::format("Failed to move {} to {}: Is a directory\n", (m_folder / "logs" / "logs.jsonl").string(),
            (m_folder / "logs.jsonl").string()));
    EXPECT_EQ(test::read_text_file(m_folder / "logs" / "logs.jsonl"), "old\n");
}

} // namespace
} // namespace larkspire::app
