// The application data folder after the XDG base directories, created for real in a fresh folder.
#include <cstdlib>
#include <fstream>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "platform/linux/user_home.h"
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

// Without HOME the home is the password database's, not the shared temporary folder.
TEST(XdgFolders, WithoutHomeThePasswordDatabaseGivesTheHome)
{
    auto const recorded = password_database_home();
    ASSERT_TRUE(recorded) << "this test's user has no home in the password database";
    std::optional<std::string> saved[2];
    char const* names[] = { "HOME", "XDG_DATA_HOME" };
    for (int i = 0; i < 2; ++i) {
        if (char const* value = std::getenv(names[i]))
            saved[i] = value;
        ::unsetenv(names[i]);
    }
    auto const environment = XdgEnvironment::of_process();
    for (int i = 0; i < 2; ++i) {
        if (saved[i])
            ::setenv(names[i], saved[i]->c_str(), 1);
    }
    XdgFolders const folders(identifier, environment);
    EXPECT_FALSE(folders.in_shared_folder());
    EXPECT_EQ(folders.app_data_folder(), std::filesystem::path(*recorded) / ".local/share" / identifier);
    EXPECT_EQ(home_folder(std::nullopt), std::filesystem::path(*recorded));
    EXPECT_EQ(home_folder("relative"), std::filesystem::path(*recorded));
    EXPECT_EQ(home_folder("/home/anna"), std::filesystem::path("/home/anna"));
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

// In a shared temporary folder another user can be first; what is there then must not be used. The owner that the
// folder must have is injected: a test can't give a folder away.
TEST(XdgFolders, WithoutAHomeOnlyAPrivateFolderOfTheUserIsUsed)
{
    auto const other_user = ::geteuid() + 1;
    struct Case {
        char const* name;
        void (*make)(std::filesystem::path const& folder, std::filesystem::path const& elsewhere);
        std::uint32_t owner;
        char const* cause;
    };
    auto const nothing = [](std::filesystem::path const&, std::filesystem::path const&) {};
    Case const cases[] = {
        { "file",
            [](std::filesystem::path const& folder, std::filesystem::path const&) { std::ofstream(folder) << "x"; },
            ::geteuid(), "it is not a folder but a link or a file" },
        { "link to a folder",
            [](std::filesystem::path const& folder, std::filesystem::path const& elsewhere) {
                std::filesystem::create_directory(elsewhere);
                std::filesystem::create_directory_symlink(elsewhere, folder);
            },
            ::geteuid(), "it is not a folder but a link or a file" },
        { "folder of another user", nothing, other_user, "the folder belongs to another user" },
        { "folder that others may write to",
            [](std::filesystem::path const& folder, std::filesystem::path const&) {
                std::filesystem::create_directory(folder);
                ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
            },
            ::geteuid(), "others may write to the folder" },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test::TempFolder temp;
        auto const folder = temp / "nl.larkspire.computerapp";
        test_case.make(folder, temp / "elsewhere");
        XdgFolders folders(identifier, { std::nullopt, std::nullopt, temp.path(), test_case.owner });
        EXPECT_TRUE(folders.in_shared_folder());
        auto created = folders.create_app_data_folder();
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error().message, fmt::format("Failed to use {}: {}", folder.string(), test_case.cause));
    }

    // A folder of this user's own, made or found, is used and private.
    test::TempFolder temp;
    XdgFolders folders(identifier, { std::nullopt, std::nullopt, temp.path(), ::geteuid() });
    for (int start = 0; start < 2; ++start) {
        auto created = folders.create_app_data_folder();
        ASSERT_TRUE(created) << created.error().message;
        EXPECT_EQ(mode_of(*created), 0700u);
    }
}

// The registry, the desktop entries and the browsers' manifests put folders deeper in it; a shared folder that
// others may write to must be sticky, or they could rename the user's folder away and put theirs in its place.
TEST(PrivateFolderInShared, EveryFolderOnTheWayIsCheckedAndTheSharedOneMustBeSticky)
{
    test::TempFolder temp;
    auto const made = private_folder_in_shared(temp.path(), ".config/registry", ::geteuid());
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(*made, temp / ".config/registry");
    for (auto const& folder : { temp / ".config", temp / ".config/registry" })
        EXPECT_EQ(mode_of(folder), 0700u) << folder;

    ASSERT_EQ(::chmod((temp / ".config/registry").c_str(), 0757), 0);
    auto refused = private_folder_in_shared(temp.path(), ".config/registry/Software", ::geteuid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        fmt::format("Failed to use {}: others may write to the folder", (temp / ".config/registry").string()));
    EXPECT_FALSE(std::filesystem::exists(temp / ".config/registry/Software")) << "nothing made past a refusal";

    ASSERT_EQ(::chmod(temp.path().c_str(), 0777), 0);
    refused = private_folder_in_shared(temp.path(), "other", ::geteuid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
        fmt::format(
            "Failed to use {}: others may replace the folders in it, since it is not sticky", temp.path().string()));
    ASSERT_EQ(::chmod(temp.path().c_str(), 01777), 0);
    EXPECT_TRUE(private_folder_in_shared(temp.path(), "other", ::geteuid()));
    ASSERT_EQ(::chmod(temp.path().c_str(), 0700), 0);
}

} // namespace
} // namespace larkspire::platform::linux
