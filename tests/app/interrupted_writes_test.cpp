// The temporary files that interrupted atomic writes leave in the application data folder, removed at start once
// they are old enough that no write can still be under way.
#include "app/interrupted_writes.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InterruptedWrites, OnlyTheStoresOldTemporaryFilesGo)
{
    test::TempFolder folder;
    auto const elsewhere = folder / "elsewhere";
    fs::create_directory(elsewhere);
    auto const make = [&](std::string const& name, fs::file_time_type::duration age) {
        std::ofstream(folder / name) << "{\"half\": ";
        fs::last_write_time(folder / name, fs::file_time_type::clock::now() - age);
    };
    make(".settings.json.Ab12Cd", 10min);
    make(".unconfirmed_completions.json.x9Y8z7", 1h);
    make(".running_executions.json.QWERTY", 6min);
    make(".settings.json.Young1", 1min); // a write that may be under way
    make("settings.json", 1h);           // the store itself
    make(".settings.json.toolong", 1h);  // not the temporary file's name
    make(".settings.json.a-b_cd", 1h);   // not the temporary file's name
    make("settings.json.corrupt-20200101T000000Z", 1h);
    make(".other.json.Ab12Cd", 1h); // not one of the agent's stores
    fs::create_directory(folder / ".settings.json.Dir123");
    std::ofstream(elsewhere / "target") << "kept";
    fs::last_write_time(elsewhere / "target", fs::file_time_type::clock::now() - 1h);
    fs::create_symlink(elsewhere / "target", folder / ".settings.json.Lnk123");

    remove_interrupted_writes(folder.path());

    std::vector<std::string> left;
    for (auto const& entry : fs::directory_iterator(folder.path()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(left,
        (std::vector<std::string> { ".other.json.Ab12Cd", ".settings.json.Dir123", ".settings.json.Lnk123",
            ".settings.json.Young1", ".settings.json.a-b_cd", ".settings.json.toolong", "elsewhere", "settings.json",
            "settings.json.corrupt-20200101T000000Z" }));
    EXPECT_TRUE(fs::exists(elsewhere / "target"));
}

} // namespace
} // namespace larkspire::app
