// The store over real files: loading, saving, what survives a bad file, and sharing one store per file.
#include <csignal>
#include <regex>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "settings/settings_file.h"

namespace larkspire::settings {
namespace {

using test::SettingsFile;
using Json = nlohmann::ordered_json;

TEST(SettingsStore, WithoutAFileEveryKeyHasItsDefaultAndNothingIsWritten)
{
    SettingsFile file;
    SettingsStore store(file.path());
    EXPECT_EQ(progress_placement(store), ProgressPlacement::TopRight);
    for (auto key : { keys::autostart, keys::ws_last_fallback })
        EXPECT_EQ(get_bool(store, key), std::nullopt) << key;
    for (auto key : { keys::automatic_update_version, keys::detected_proxy })
        EXPECT_EQ(get(store, key), std::nullopt) << key;
    EXPECT_EQ(read_pending_update(store), std::nullopt);
    EXPECT_EQ(read_main_window_geometry(store), std::nullopt);
    EXPECT_EQ(auth::read_identity(store), std::nullopt);
    EXPECT_TRUE(file.entries().empty());
}

TEST(SettingsStore, GettersGiveNothingForAValueOfAnotherShape)
{
    SettingsFile file;
    file.write(
        R"({"autostart": "true", "detectedProxy": 5, "wsLastFallback": true, "automaticUpdateVersion": "2.1.0"})");
    SettingsStore store(file.path());
    EXPECT_EQ(get_bool(store, keys::autostart), std::nullopt);
    EXPECT_EQ(get(store, keys::detected_proxy), std::nullopt);
    EXPECT_EQ(get_bool(store, keys::ws_last_fallback), true);
    EXPECT_EQ(get(store, keys::automatic_update_version), "2.1.0");
}

TEST(SettingsStore, SavedValuesAndUnknownKeysSurviveARestart)
{
    SettingsFile file;
    file.write(R"({"later": {"nested": [1, 2, {"deep": null}]}, "autostart": false})");
    {
        SettingsStore store(file.path());
        set_bool(store, keys::autostart, true);
        set(store, keys::automatic_update_version, "2.1.0");
    }
    EXPECT_EQ(file.json(), Json::parse(R"({"later": {"nested": [1, 2, {"deep": null}]}, "autostart": true,
                                           "automaticUpdateVersion": "2.1.0"})"));
    SettingsStore reloaded(file.path());
    EXPECT_EQ(get_bool(reloaded, keys::autostart), true);
    EXPECT_EQ(get(reloaded, keys::automatic_update_version), "2.1.0");
}

TEST(SettingsStore, SavesAPrivateFileAndLeavesNoTemporaryFiles)
{
    SettingsFile file;
    SettingsStore store(file.path());
    for (int round = 0; round < 3; ++round)
        set(store, keys::automatic_update_version, fmt::format("2.{}.0", round));
    EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
    struct stat status { };
    ASSERT_EQ(::stat(file.path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST(SettingsStore, AValueThatIsNotJsonLeavesTheStoreAndTheFileUnchanged)
{
    SettingsFile file;
    SettingsStore store(file.path());
    set(store, keys::automatic_update_version, "2.1.0");
    set(store, keys::automatic_update_version, std::string("\xff\xfe"));
    EXPECT_EQ(get(store, keys::automatic_update_version), "2.1.0");
    EXPECT_EQ(file.json(), Json::parse(R"({"automaticUpdateVersion": "2.1.0"})"));
}

// A write that fails half-way (here: the file-size limit, which binds root too) must leave the old file whole.
TEST(SettingsStore, AFailedSaveLeavesTheOldFileWhole)
{
    SettingsFile file;
    SettingsStore store(file.path());
    set(store, keys::automatic_update_version, "2.1.0");
    std::string const before = file.text();

    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &original), 0);
    auto const previous_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = original;
    small.rlim_cur = before.size() + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    set(store, keys::detected_proxy, std::string(4096, 'x'));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &original), 0);
    std::signal(SIGXFSZ, previous_handler);

    EXPECT_EQ(file.text(), before);
    EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
    // The value stays in memory, and the next save that works writes it.
    EXPECT_EQ(get(store, keys::detected_proxy), std::string(4096, 'x'));
    set_bool(store, keys::autostart, true);
    EXPECT_EQ(file.json().value("detectedProxy", ""), std::string(4096, 'x'));
}

TEST(SettingsStore, ASaveThatWouldPassTheSizeTheStartReadsFailsAndKeepsTheOldFile)
{
    // Exactly the largest file a start reads; written back with its indentation it would be larger.
    SettingsFile file;
    std::string const head = R"({"detectedProxy":")";
    std::string const tail = R"("})";
    std::string const content = head + std::string(4 * 1024 * 1024 - head.size() - tail.size(), 'x') + tail;
    file.write(content);
    SettingsStore store(file.path());
    ASSERT_TRUE(get(store, keys::detected_proxy));
    set_bool(store, keys::autostart, true);

    EXPECT_TRUE(file.text() == content) << "the old file stays as it was";
    EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
    EXPECT_EQ(get_bool(store, keys::autostart), true) << "the value stays in memory";
    SettingsStore next_start(file.path());
    EXPECT_EQ(get(next_start, keys::detected_proxy)->size(), content.size() - head.size() - tail.size());
}

TEST(SettingsStore, ACorruptFileIsKeptAsideAndTheStoreStartsEmpty)
{
    std::string deep;
    for (int level = 0; level < 200; ++level)
        deep = fmt::format("{{\"level\": {}}}", deep.empty() ? "1" : deep);
    struct Case {
        char const* name;
        std::string content;
    };
    Case const cases[] = {
        { "cut short", "{\"autostart\": tru" },
        { "array", "[1, 2]" },
        { "text", "\"text\"" },
        { "binary", "\x89PNG\r\n" },
        { "too deep", deep },
        { "over 4 MiB", fmt::format("{{\"detectedProxy\": \"{}\"}}", std::string(4 * 1024 * 1024, 'x')) },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SettingsFile file;
        file.write(test_case.content);
        SettingsStore store(file.path());
        EXPECT_EQ(get_bool(store, keys::autostart), std::nullopt);

        auto entries = file.entries();
        ASSERT_EQ(entries.size(), 1u);
        std::string const aside = *entries.begin();
        EXPECT_TRUE(std::regex_match(aside, std::regex(R"(settings\.json\.corrupt-\d{8}T\d{6}Z)"))) << aside;
        EXPECT_TRUE(SettingsFile::read(file.folder() / aside) == test_case.content);

        set_bool(store, keys::autostart, true);
        EXPECT_EQ(file.json(), Json::parse(R"({"autostart": true})"));
        // The next start reads the fresh file.
        SettingsStore again(file.path());
        EXPECT_EQ(get_bool(again, keys::autostart), true);
    }
}

TEST(SettingsStore, TheNewestThreeCorruptCopiesAreKept)
{
    SettingsFile file;
    // Copies of earlier days, named as the store names them, and five of this second.
    for (std::string const name :
        { "settings.json.corrupt-20200101T000000Z", "settings.json.corrupt-20200101T000000Z-1" })
        std::ofstream(file.folder() / name) << "{old";
    for (std::string const content : { "{1", "{2", "{3", "{4", "{5" }) {
        file.write(content);
        SettingsStore store(file.path());
    }
    std::set<std::string> contents;
    for (auto const& name : file.entries())
        contents.insert(SettingsFile::read(file.folder() / name));
    EXPECT_EQ(contents, (std::set<std::string> { "{3", "{4", "{5" }));
}

TEST(SettingsStore, AnEmptyFileLoadsAsEmptyWithNothingKeptAside)
{
    SettingsFile file;
    file.write("");
    SettingsStore store(file.path());
    EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
    set_bool(store, keys::autostart, true);
    EXPECT_EQ(file.json(), Json::parse(R"({"autostart": true})"));
}

// Permission bits don't stop root, so these stand in for an unreadable file: the save must not replace them.
TEST(SettingsStore, AFileThatCannotBeReadIsNotSavedOver)
{
    struct Case {
        char const* name;
        void (*make)(std::filesystem::path const&);
        bool (*still_there)(std::filesystem::path const&);
    };
    Case const cases[] = {
        { "folder",
            [](std::filesystem::path const& path) {
                std::filesystem::create_directory(path);
                std::ofstream(path / "keep") << "mine";
            },
            [](std::filesystem::path const& path) { return SettingsFile::read(path / "keep") == "mine"; } },
        { "FIFO", [](std::filesystem::path const& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
            [](std::filesystem::path const& path) { return std::filesystem::is_fifo(path); } },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        SettingsFile file;
        test_case.make(file.path());
        SettingsStore store(file.path());
        set_bool(store, keys::autostart, true);
        set_progress_placement(store, ProgressPlacement::Off);
        EXPECT_TRUE(test_case.still_there(file.path()));
        EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
        EXPECT_EQ(get_bool(store, keys::autostart), true);
        EXPECT_EQ(progress_placement(store), ProgressPlacement::Off);
    }
}

TEST(SettingsStore, OpenStoreSharesOneStorePerFile)
{
    SettingsFile file;
    SettingsStore& first = open_store(file.path());
    SettingsStore& second = open_store(file.folder() / "." / "settings.json");
    EXPECT_EQ(&first, &second);
    set_bool(first, keys::autostart, true);
    EXPECT_EQ(get_bool(second, keys::autostart), true);

    SettingsFile other;
    EXPECT_NE(&open_store(other.path()), &first);
}

TEST(SettingsStore, ConcurrentSettersLoseNoValue)
{
    SettingsFile file;
    SettingsStore store(file.path());
    constexpr int threads = 8;
    constexpr int keys_per_thread = 20;
    {
        std::vector<std::jthread> writers;
        for (int thread = 0; thread < threads; ++thread)
            writers.emplace_back([&store, thread] {
                for (int key = 0; key < keys_per_thread; ++key)
                    set(store, fmt::format("key {} {}", thread, key), key);
            });
    }
    EXPECT_EQ(file.json().size(), std::size_t { threads * keys_per_thread });
    EXPECT_EQ(file.entries(), std::set<std::string> { "settings.json" });
}

} // namespace
} // namespace larkspire::settings
