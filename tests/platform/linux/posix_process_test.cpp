// Starting a program with its own environment, and the private executable of an update's installer.
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::platform {
namespace {

using namespace std::chrono_literals;

TEST(StartProgram, TheChildsEnvironmentChangesAndOursStays)
{
    larkspire::test::TempFolder folder;
    ::setenv("LARKSPIRE_TEST_REMOVED", "ours", 1);
    struct Case {
        std::optional<std::string> value;
        char const* seen;
    };
    for (auto const& [value, seen] : { Case { "1", "1" }, Case { std::nullopt, "unset" } }) {
        auto const file = folder.path() / (value ? "set" : "removed");
        std::vector<std::string> const arguments { "-c", "printf %s \"${LARKSPIRE_TEST_REMOVED-unset}\" > \"$0\"",
            file.string() };
        auto const started = start_program("/bin/sh", arguments, { { "LARKSPIRE_TEST_REMOVED", value } });
        ASSERT_TRUE(started) << started.error().message;
        ASSERT_TRUE(larkspire::test::wait_until([&] { return larkspire::test::read_text_file(file) == seen; }, 10s))
            << larkspire::test::read_text_file(file);
    }
    EXPECT_STREQ(std::getenv("LARKSPIRE_TEST_REMOVED"), "ours");
    ::unsetenv("LARKSPIRE_TEST_REMOVED");
}

TEST(PrivateExecutable, IsOnlyItsOwnersInAFreshFolder)
{
    auto const first = write_private_executable("larkspire", "#!/bin/sh\n");
    auto const second = write_private_executable("larkspire", "#!/bin/sh\n");
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->parent_path(), second->parent_path());
    struct stat file { };
    struct stat folder { };
    ASSERT_EQ(::stat(first->c_str(), &file), 0);
    ASSERT_EQ(::stat(first->parent_path().c_str(), &folder), 0);
    EXPECT_EQ(file.st_mode & 07777, 0700u);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_EQ(larkspire::test::read_text_file(*first), "#!/bin/sh\n");
    for (char const* name : { "", "../x", "a/b", ".." })
        EXPECT_FALSE(write_private_executable(name, "x")) << name;
    std::filesystem::remove_all(first->parent_path());
    std::filesystem::remove_all(second->parent_path());
}

// A full disk, as far as this process can tell: writes past a file size limit fail with EFBIG.
TEST(PrivateExecutable, AFailedWriteLeavesNothingBehind)
{
    larkspire::test::TempFolder temp;
    char const* previous = std::getenv("TMPDIR");
    std::optional<std::string> const saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", temp.path().c_str(), 1);
    auto const previous_signal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit const small { .rlim_cur = 64 * 1024, .rlim_max = limit.rlim_max };
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const written = write_private_executable("larkspire", std::string(1024 * 1024, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previous_signal);
    saved ? ::setenv("TMPDIR", saved->c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().message.find("File too large"), std::string::npos) << written.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "the half-written file and its folder are gone";
}

} // namespace
} // namespace larkspire::platform
