// What the updater reads from outside: semantic versions, the release manifest, minisign signatures, and the
// update package with the install into a version folder.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawned_process.h"
#include "support/tar_gz.h"
#include "support/temp_folder.h"
#include "updater/minisign.h"
#include "updater/minisign_signer.h"
#include "updater/package.h"
#include "updater/release_manifest.h"
#include "updater/signed_package.h"
#include "updater/version.h"

namespace larkspire::updater {
namespace {

TEST(Version, FollowsTheOrderOfSemanticVersions)
{
    // Each is below the next.
    char const* const ascending[] = { "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
        "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "1.2.0", "1.10.0", "2.0.0" };
    for (std::size_t index = 0; index + 1 < std::size(ascending); ++index) {
        SCOPED_TRACE(ascending[index]);
        auto const lower = Version::parse(ascending[index]);
        auto const higher = Version::parse(ascending[index + 1]);
        ASSERT_TRUE(lower && higher);
        EXPECT_EQ(compare(*lower, *higher), std::strong_ordering::less);
        EXPECT_EQ(compare(*higher, *lower), std::strong_ordering::greater);
    }
    EXPECT_EQ(compare(*Version::parse("1.2.3+build.7"), *Version::parse("1.2.3")), std::strong_ordering::equal);
    for (char const* bad : { "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "../1.2.3", "1.2.3/x", "v1.2.3", "" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Version::parse(bad));
    }
    EXPECT_EQ(without_v("vv1.2.3"), "1.2.3");
}

TEST(ReleaseManifest, ChoosesThisPlatformAndNamesWhatIsMissing)
{
    struct Case {
        char const* json;
        char const* version_or_error;
        char const* url = "";
    };
    Case const cases[] = {
        { R"({"version":"vv1.2.3","url":"https://a/p","signature":"s"})", "1.2.3", "https://a/p" },
        { R"({"name":"1.2.4","url":"https://a/p","signature":"s"})", "1.2.4", "https://a/p" },
        { R"({"version":"1.2.5","url":"https://a/top","signature":"s",
            "platforms":{"linux-x86_64":{"url":"https://a/linux","signature":"t"}}})",
            "1.2.5", "https://a/linux" },
        { R"({"version":"1.2.6","platforms":{"linux-x86_64":{"url":"https://a/any","signature":"t"},
            "linux-x86_64-tar":{"url":"https://a/tar","signature":"t"}}})",
            "1.2.6", "https://a/tar" },
        { R"({"version":"1.2.3","signature":"s"})", "the `url` field was not set on the updater response" },
        { R"({"version":"1.2.3","url":"https://a/p"})", "the `signature` field was not set on the updater response" },
        { R"({"version":"1.2.3","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
            "None of the fallback platforms `[\"linux-x86_64-tar\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object" },
        { R"({"url":"https://a/p","signature":"s"})", "missing field `version`" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.json);
        auto const record = read_release_manifest(Json::parse(row.json));
        if (*row.url == '\0') {
            ASSERT_FALSE(record);
            EXPECT_EQ(record.error().message, row.version_or_error);
            continue;
        }
        ASSERT_TRUE(record) << record.error().message;
        EXPECT_EQ(record->version, row.version_or_error);
        EXPECT_EQ(record->url, row.url);
    }
    EXPECT_TRUE(release_flag(Json::parse(R"({"required":true})"), "required"));
    for (char const* json : { R"({"required":"true"})", R"({"required":1})", R"({})", R"([true])", "true" })
        EXPECT_FALSE(release_flag(Json::parse(json), "required")) << json;
}

TEST(Minisign, AcceptsBothFormsAndRefusesEveryChange)
{
    test::MinisignSigner const signer;
    std::string const data = "the package's bytes";
    for (bool prehashed : { false, true }) {
        SCOPED_TRACE(prehashed ? "prehashed" : "legacy");
        auto const verified = verify_minisign(data, signer.sign(data, prehashed), signer.key_text());
        EXPECT_TRUE(verified) << verified.error().message;
    }

    auto flipped = data;
    flipped[3] ^= 1;
    test::MinisignSigner other;
    other.key_id = "\x09\x09\x09\x09\x09\x09\x09\x09";
    auto const edited_comment = signer.sign(data, true, "timestamp:2 file:evil", "timestamp:1 file:p.tar.gz");
    struct Case {
        char const* name;
        std::string data, signature, key, error;
    };
    Case const cases[] = {
        { "one byte flipped", flipped, signer.sign(data, true), signer.key_text(),
            "the signature does not match the data" },
        { "another key id", data, other.sign(data, true), signer.key_text(),
            "the signature was made with another key than the updater's" },
        { "the trusted comment edited", data, edited_comment, signer.key_text(),
            "the trusted comment of the signature does not verify" },
        { "no signature", data, "", signer.key_text(), "the signature is not a minisign signature" },
        { "no key", data, signer.sign(data, true), "", "the updater's public key is not a minisign public key" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        auto const verified = verify_minisign(row.data, row.signature, row.key);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().message, row.error);
    }
}

TEST(Minisign, TheTrustedCommentNamesThePackagesVersion)
{
    test::MinisignSigner const signer;
    std::string const data = "the package's bytes";
    auto const comment
        = verify_minisign(data, signer.sign(data, true, "timestamp:7\tversion:2.0.9"), signer.key_text());
    ASSERT_TRUE(comment) << comment.error().message;
    EXPECT_EQ(*comment, "timestamp:7\tversion:2.0.9");

    struct Case {
        char const* comment;
        char const* version_or_error;
    };
    Case const cases[] = {
        { "version:2.0.9", "2.0.9" },
        { "  file:p.tar.gz\tversion:2.1.0-rc.1+b7 ", "2.1.0-rc.1+b7" },
        { "version:v2.0.9", "the version v2.0.9 that the package's signature names is not a semantic version" },
        { "version:", "the version  that the package's signature names is not a semantic version" },
        { "version:02.0.9", "the version 02.0.9 that the package's signature names is not a semantic version" },
        { "my-version:2.0.9 file:larkspire-2.0.9.tar.gz", "the package's signature names no version" },
        { "", "the package's signature names no version" },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.comment);
        auto const version = signed_version(row.comment);
        EXPECT_EQ(version ? *version : version.error().message, row.version_or_error);
    }
}

TEST(UpdatePackage, TheExecutableIsTakenFromTheTopOfTheArchiveOnly)
{
    auto const found
        = package::executable_of(larkspire::test::tar_gz({ { "README", "r" }, { "./larkspire", "#!/bin/sh\n" } }));
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, "#!/bin/sh\n");
    for (auto const& archive :
        { larkspire::test::tar_gz({ { "bin/larkspire", "x" } }), std::string("not an archive") }) {
        EXPECT_FALSE(package::executable_of(archive));
    }
}

TEST(UpdatePackage, InstallsIntoAVersionFolderAndSwitchesTheLink)
{
    larkspire::test::TempFolder folder;
    auto const root = folder.path() / "root";
    auto const executable = folder.path() / "new-larkspire";
    std::ofstream(executable) << "new";
    std::filesystem::create_directories(root / "2.0.8");
    std::ofstream(root / "2.0.8" / "larkspire") << "old";
    std::filesystem::create_directory_symlink("2.0.8", root / "current");
    auto const root_found = package::install_root_of(root / "2.0.8" / "larkspire");
    ASSERT_TRUE(root_found) << root_found.error().message;
    EXPECT_EQ(*root_found, root);
    EXPECT_FALSE(package::install_root_of(executable)) << "not in a version folder";

    auto const installed = package::install_version(root, "2.0.9", executable);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(*installed, root / "current" / "larkspire");
    EXPECT_EQ(std::filesystem::read_symlink(root / "current"), "2.0.9");
    EXPECT_EQ(larkspire::test::read_text_file(root / "current" / "larkspire"), "new");
    EXPECT_EQ(larkspire::test::read_text_file(root / "2.0.8" / "larkspire"), "old");
    EXPECT_FALSE(std::filesystem::exists(root / ".current.next"));

    for (char const* version : { "../2.0.9", "2.0.9/..", "x", "" }) {
        SCOPED_TRACE(version);
        EXPECT_FALSE(package::install_version(root, version, executable));
    }
    EXPECT_EQ(std::filesystem::read_symlink(root / "current"), "2.0.9");
}

TEST(UpdatePackage, EntriesOfAnInstalledCopyStartItThroughTheCurrentLink)
{
    larkspire::test::TempFolder folder;
    auto const root = folder.path() / "root";
    std::filesystem::create_directories(root / "2.0.8");
    std::ofstream(root / "2.0.8" / "larkspire") << "agent";
    std::filesystem::create_directory_symlink("2.0.8", root / "current");
    std::filesystem::create_directories(root / "2.0.7");
    std::ofstream(root / "2.0.7" / "larkspire") << "older";

    auto const installed = package::launch_target_of(root / "2.0.8" / "larkspire");
    EXPECT_EQ(installed.executable, root / "current" / "larkspire");
    EXPECT_EQ(installed.name, "Larkspire");
    EXPECT_EQ(installed.comment, "Larkspire");
    EXPECT_EQ(installed.icon, "nl.larkspire.computerapp");
    // Through the link itself, as the installer names it.
    EXPECT_EQ(package::launch_target_of(root / "current" / "larkspire").executable, root / "current" / "larkspire");
    // A version folder that the link doesn't point at, and a copy outside any install root, start as they are.
    EXPECT_EQ(package::launch_target_of(root / "2.0.7" / "larkspire").executable, root / "2.0.7" / "larkspire");
    EXPECT_EQ(package::launch_target_of(folder.path() / "larkspire").executable, folder.path() / "larkspire");
}

TEST(UpdatePackage, OnlyTheKeptVersionFoldersStay)
{
    larkspire::test::TempFolder folder;
    auto const root = folder.path() / "root";
    for (char const* name : { "1.0.0", "2.0.7", "2.0.8", "2.0.9", "notes", "2.0.9.partial" })
        std::filesystem::create_directories(root / name / "inside");
    std::ofstream(root / "1.0.1") << "a file named like a version";
    std::filesystem::create_directory_symlink("2.0.9", root / "current");
    std::filesystem::create_directory_symlink("1.0.0", root / "3.0.0");
    std::vector<std::string> const keep { "2.0.9", "2.0.8" };
    package::remove_old_versions(root, keep);
    std::vector<std::string> left;
    for (auto const& entry : std::filesystem::directory_iterator(root))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    EXPECT_EQ(
        left, (std::vector<std::string> { "1.0.1", "2.0.8", "2.0.9", "2.0.9.partial", "3.0.0", "current", "notes" }));
    EXPECT_TRUE(std::filesystem::exists(root / "2.0.9" / "inside"));
    // A folder that isn't there changes nothing.
    package::remove_old_versions(folder.path() / "missing", keep);
}

TEST(UpdatePackage, TheInstallArguments)
{
    std::vector<std::string> const full { "larkspire", "--install", "/opt/l", "--after", "42" };
    auto const install = package::install_arguments(full);
    ASSERT_TRUE(install);
    EXPECT_EQ(install->root, "/opt/l");
    EXPECT_EQ(install->after, 42u);
    std::vector<std::string> const first { "larkspire", "--install", "/opt/l" };
    EXPECT_FALSE(package::install_arguments(first)->after);
    std::vector<std::string> const other { "larkspire", "cloud" };
    EXPECT_FALSE(package::install_arguments(other));
}

} // namespace
} // namespace larkspire::updater
