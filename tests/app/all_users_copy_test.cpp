#include "install/all_users_copy.h"

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_folder.h"

namespace larkspire::install {
namespace {

namespace fs = std::filesystem;

void write_file(fs::path const& path)
{
    std::ofstream(path) << "x";
}

TEST(AllUsersCopy, OnlyARegularFileNamedAllUsersBesideTheExecutableMarksIt)
{
    test::TempFolder folder;
    auto const executable = folder / "larkspire";
    write_file(executable);
    EXPECT_FALSE(is_all_users_copy(executable));

    fs::create_directory(folder / "all-users");
    EXPECT_FALSE(is_all_users_copy(executable));
    fs::remove(folder / "all-users");

    write_file(folder / "elsewhere");
    fs::create_symlink(folder / "elsewhere", folder / "all-users");
    EXPECT_FALSE(is_all_users_copy(executable));
    fs::remove(folder / "all-users");

    write_file(folder / "all-users");
    EXPECT_TRUE(is_all_users_copy(executable));
    EXPECT_FALSE(is_all_users_copy(folder / "sub" / "larkspire"));
}

TEST(AllUsersCopy, TheOwnCopyIsAnotherRegularFileOfTheSameNameInItsFolder)
{
    test::TempFolder folder;
    fs::create_directories(folder / "machine");
    fs::create_directories(folder / "user");
    auto const executable = folder / "machine" / "larkspire";
    write_file(executable);

    EXPECT_EQ(find_own_copy(folder / "user", executable), std::nullopt);
    fs::create_directory(folder / "user" / "larkspire");
    EXPECT_EQ(find_own_copy(folder / "user", executable), std::nullopt);
    fs::remove(folder / "user" / "larkspire");

    write_file(folder / "user" / "larkspire");
    EXPECT_EQ(find_own_copy(folder / "user", executable), folder / "user" / "larkspire");

    // The executable's own folder, another path to it, or a link to it is this copy.
    EXPECT_EQ(find_own_copy(folder / "machine", executable), std::nullopt);
    EXPECT_EQ(find_own_copy(folder / "user" / ".." / "machine", executable), std::nullopt);
    // Path texts that differ in letter case only name this copy, as where paths ignore case.
    fs::create_directories(folder / "MACHINE");
    write_file(folder / "MACHINE" / "larkspire");
    EXPECT_EQ(find_own_copy(folder / "MACHINE", executable), std::nullopt);
    fs::create_directories(folder / "linked");
    fs::create_symlink(executable, folder / "linked" / "larkspire");
    EXPECT_EQ(find_own_copy(folder / "linked", executable), std::nullopt);
}

} // namespace
} // namespace larkspire::install
