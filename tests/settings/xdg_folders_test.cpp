// The application data folder after the XDG base directories, created for real in a fresh folder.
#include <cstdlib>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "platform/linux/xdg_folders.h"
#include "support/temp_folder.h"

namespace larkspire::platform::linux {
namespace {

constexpr char const* identifier = "nl.larkspire.computerapp";

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat status { };
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(XdgFolders, TheDataHomeThenTheHomeThenTheTemporaryFolder)
{
    struct Case {
        char const* name;
        XdgEnvironment environment;
        char const* expected;
    };
    Case const cases[] = {
        { "data home", { "/data", "/home/anna", "/tmp" }, "/data/nl.larkspire.computerapp" },
        { "home", { std::nullopt, "/home/anna", "/tmp" }, "/home/anna/.local/share/nl.larkspire.computerapp" },
        { "empty data home", { "", "/home/anna/", "/tmp" }, "/home/anna/.local/share/nl.larkspire.computerapp" },
        { "relative data home", { "data", "/home/anna", "/tmp" }, "/home/anna/.local/share/nl.larkspire.computerapp" },
        { "no home", { std::nullopt, std::nullopt, "/var/tmp" }, "/var/tmp/nl.larkspire.computerapp" },
        { "relative home", { std::nullopt, "anna", "/var/tmp" }, "/var/tmp/nl.larkspire.computerapp" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        XdgFolders folders(identifier, test_case.environment);
        EXPECT_EQ(folders.app_data_folder(), test_case.expected);
    }
}

TEST(XdgFolders, TheProcessEnvironmentAndTheBuildIdentifierGiveTheFolder)
{
    test::TempFolder temp;
    char const* previous = std::getenv("XDG_DATA_HOME");
    std::optional<std::string> const saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    XdgFolders folders(std::string(build_settings().identifier), XdgEnvironment::of_process());
    saved ? ::setenv("XDG_DATA_HOME", saved->c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(folders.app_data_folder(), temp / "nl.larkspire.computerapp");
}

TEST(XdgFolders, CreatesTheFolderAndItsParentsPrivate)
{
    test::TempFolder temp;
    XdgFolders folders(identifier, { std::nullopt, (temp / "home").string(), "/tmp" });
    auto created = folders.create_app_data_folder();
    ASSERT_TRUE(created) << created.error().message;
    EXPECT_EQ(*created, temp / "home/.local/share/nl.larkspire.computerapp");
    for (auto const& folder : { temp / "home", temp / "home/.local", temp / "home/.local/share", *created })
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    // A second start finds it there.
    EXPECT_TRUE(folders.create_app_data_folder());
}

TEST(XdgFolders, AnExistingFolderIsMadePrivateAndItsParentsAreLeftAlone)
{
    test::TempFolder temp;
    auto const folder = temp / "nl.larkspire.computerapp";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
    XdgFolders folders(identifier, { temp.path().string(), std::nullopt, "/tmp" });
    ASSERT_TRUE(folders.create_app_data_folder());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(temp.path()), 0755u);
}

// In a shared temporary folder another user can be first; what is there then must not be used.
TEST(XdgFolders, RefusesWhatIsNotAFolderOfThisUser)
{
    struct Case {
        char const* name;
        void (*make)(std::filesystem::path const& folder, std::filesystem::path const& elsewhere);
    };
    std::vector<Case> cases {
        { "file",
            [](std::filesystem::path const& folder, std::filesystem::path const&) { std::ofstream(folder) << "x"; } },
        { "link to a folder",
            [](std::filesystem::path const& folder, std::filesystem::path const& elsewhere) {
                std::filesystem::create_directory(elsewhere);
                std::filesystem::create_directory_symlink(elsewhere, folder);
            } },
    };
    // Only root can give a folder away.
    if (::geteuid() == 0)
        cases.push_back(
            { "folder of another user", [](std::filesystem::path const& folder, std::filesystem::path const&) {
                 std::filesystem::create_directory(folder);
                 ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
             } });
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test::TempFolder temp;
        auto const folder = temp / "nl.larkspire.computerapp";
        test_case.make(folder, temp / "elsewhere");
        XdgFolders folders(identifier, { std::nullopt, std::nullopt, temp.path() });
        auto created = folders.create_app_data_folder();
        ASSERT_FALSE(created);
        EXPECT_TRUE(created.error().message.starts_with(fmt::format("Failed to create {}: ", folder.string())))
            << created.error().message;
    }
}

} // namespace
} // namespace larkspire::platform::linux
