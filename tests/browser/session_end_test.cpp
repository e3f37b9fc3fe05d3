// The extension update's version rules and failures, the profile folders on real trees, the storage archive read
// back by libarchive, and the end of the browser session with its uploads.
#include <archive.h>
#include <archive_entry.h>

#include <fstream>

#include <gtest/gtest.h>

#include "browser/extension_update.h"
#include "browser/host_logs.h"
#include "browser/profiles.h"
#include "browser/session_end.h"
#include "browser/storage_archive.h"
#include "browser_fixture.h"
#include "logs/log_state.h"
#include "support/temp_folder.h"

namespace larkspire::rpa::browser {
namespace {

namespace fs = std::filesystem;
using native_messaging::BrowserType;
using test::BrowserTest;

void write(fs::path const& path, std::string const& content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

struct Unpacked {
    std::string name;
    std::string content;
    int mode = 0;
    long long mtime = -1;
    bool regular = false;
    friend bool operator==(Unpacked const&, Unpacked const&) = default;
};

std::vector<Unpacked> unpack(std::string const& bytes)
{
    std::vector<Unpacked> entries;
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    EXPECT_EQ(archive_read_open_memory(reader, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    int status = ARCHIVE_OK;
    while ((status = archive_read_next_header(reader, &entry)) == ARCHIVE_OK) {
        Unpacked unpacked { archive_entry_pathname(entry), {}, static_cast<int>(archive_entry_perm(entry)),
            static_cast<long long>(archive_entry_mtime(entry)), archive_entry_filetype(entry) == AE_IFREG };
        unpacked.content.resize(static_cast<std::size_t>(archive_entry_size(entry)));
        archive_read_data(reader, unpacked.content.data(), unpacked.content.size());
        entries.push_back(std::move(unpacked));
    }
    EXPECT_EQ(status, ARCHIVE_EOF) << archive_error_string(reader);
    archive_read_free(reader);
    return entries;
}

TEST(Versions, NumericPartsPaddedWithZeros)
{
    struct Row {
        char const* current;
        char const* required;
        bool at_least;
    };
    Row const rows[] = {
        { "1.2.0", "1.2", true },
        { "1.2", "1.2.0", true },
        { "1.10.0", "1.9.5", true },
        { "1.9.5", "1.10.0", false },
        { "+1.2", "1.2", true },
        { "001.02", "1.2", true },
        { "1.2.3-beta", "1.2", false },
        { "1..2", "1", false },
        { "1.18446744073709551616", "1", false },
        { "1.18446744073709551615", "1", true },
        { "2.0", "x", false },
        { "", "0", false },
        { "1 .2", "1", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(std::string(row.current) + " vs " + row.required);
        EXPECT_EQ(version_at_least(row.current, row.required), row.at_least);
    }
}

TEST_F(BrowserTest, TheUpdateChecksTheConfigurationAndFallsBackToTheScript)
{
    auto const unconfigured = update_extensions(*context, environment, nullptr, *listener, BrowserType::Chrome);
    ASSERT_FALSE(unconfigured);
    EXPECT_EQ(unconfigured.error().text, "No extension version configured for browser CHROME");
    EXPECT_TRUE(sent.empty());

    make_context({ { "CHROME", "1.2" }, { "FIREFOX", "2.0" } });
    auto const missing = update_extensions(*context, environment, nullptr, *listener, BrowserType::Chrome);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text,
        "CHROME is not connected \u2014 ensure the browser is connected before checking its version.");

    add_extension(BrowserType::Chrome, "1.2.0", [](auto const&) { return Json::object(); });
    ASSERT_TRUE(update_extensions(*context, environment, nullptr, *listener, BrowserType::Chrome));
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(progress_history.empty()) << "nothing to update shows nothing";

    // Firefox is never asked to update itself: its script is fetched at once, and a 404 ends the update.
    add_extension(BrowserType::Firefox, "1.9", [](auto const&) { return Json::object(); });
    auto const fetched = update_extensions(*context, environment, nullptr, *listener, BrowserType::Firefox);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().text, "The update script of FIREFOX could not be fetched: 404 not found");
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(backend->requested, (std::vector<std::string> { "computerapp/browser_update_script/firefox" }));
    EXPECT_TRUE(logged("Firefox does not support command-based updates, skipping FIREFOX update"));
    EXPECT_EQ(progress_history,
        (std::vector<std::optional<std::string>> { "Browserextensie bijwerken", std::string("Stap 1") }));
}

TEST_F(BrowserTest, AnExtensionThatReloadsItselfIsNotUpdatedByScript)
{
    make_context({ { "CHROME", "2.0" } });
    std::weak_ptr<native_messaging::IpcClient> self;
    auto const client = add_extension(BrowserType::Chrome, "1.9", [&self](native_messaging::Message const& message) {
        // The extension comes back with the new version before it answers.
        if (message.type == "update_extension")
            self.lock()->set_identity(BrowserType::Chrome, "2.0.0");
        return std::optional<Json>(Json { { "status", "reloading" } });
    });
    self = client;
    auto const updated = update_extensions(*context, environment, nullptr, *listener, BrowserType::Chrome);
    ASSERT_TRUE(updated) << updated.error().text;
    EXPECT_EQ(sent_types(), (std::vector<std::string> { "update_extension" }));
    EXPECT_TRUE(backend->requested.empty()) << "no script fetched";
    EXPECT_TRUE(logged("CHROME command update succeeded, new version: 2.0.0"));
    EXPECT_EQ(progress, "Stap 1");
}

TEST_F(BrowserTest, TheScriptsOfTheBackendAreCheckedBeforeTheyRun)
{
    backend->answers["computerapp/browser_install_script/chrome"] = { 200, "{\"executionId\": 1}", {} };
    auto const invalid = run_extension_script(*context, nullptr, "install", BrowserType::Chrome);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().text, "Invalid install script: missing field `scripts`");
    backend->answers["computerapp/browser_install_script/chrome"] = { 200, "not json", {} };
    auto const garbled = run_extension_script(*context, nullptr, "install", BrowserType::Chrome);
    ASSERT_FALSE(garbled);
    EXPECT_TRUE(garbled.error().text.starts_with("invalid JSON: ")) << garbled.error().text;
    // A script whose signature does not verify never reaches the runner (there is none here).
    backend->answers["computerapp/browser_install_script/chrome"]
        = { 200, R"({"scripts": [{"path": "a.js", "code": "x", "signature": "AAAA"}], "scriptsToRun": ["a.js"]})", {} };
    auto const unsigned_script = run_extension_script(*context, nullptr, "install", BrowserType::Chrome);
    ASSERT_FALSE(unsigned_script);
    EXPECT_TRUE(unsigned_script.error().text.starts_with("RPA signature verification failed for "))
        << unsigned_script.error().text;
}

class ProfileTest : public BrowserTest {
protected:
    ProfileTest() { environment.profiles.config_home = temp.path(); }
    fs::path storage(fs::path const& profile) const
    {
        return profile / "Local Extension Settings" / environment.extension_id;
    }
    larkspire::test::TempFolder temp;
};

TEST_F(ProfileTest, StorageIsFoundInTheProfilesThatHoldIt)
{
    auto const data = temp / "google-chrome";
    fs::create_directories(data / "Default" / "Local Extension Settings" / "zzz");
    fs::create_directories(data / "Default" / "Local Extension Settings" / "aaa");
    fs::create_directories(storage(data / "Profile 2"));
    fs::create_directories(data / "Profile 10");
    write(storage(data / "Profile 10"), "a file, not a folder");
    fs::create_directories(data / "Profile 3");
    fs::create_directory_symlink(storage(data / "Profile 2"), data / "Profile 3" / "Local Extension Settings");

    EXPECT_EQ(profile_folders(data),
        (std::vector<fs::path> {
            data, data / "Default", data / "Profile 10", data / "Profile 2", data / "Profile 3" }));
    EXPECT_EQ(find_extension_storage(environment, BrowserType::Chrome),
        (std::vector<fs::path> { storage(data / "Profile 2") }));

    // Opera keeps the storage in its data folder itself.
    fs::create_directories(storage(temp / "opera"));
    fs::create_directories(storage(temp / "opera" / "Default"));
    EXPECT_EQ(find_extension_storage(environment, BrowserType::Opera),
        (std::vector<fs::path> { storage(temp / "opera"), storage(temp / "opera" / "Default") }));

    fs::remove_all(data / "Profile 2");
    EXPECT_TRUE(find_extension_storage(environment, BrowserType::Chrome).empty());
    EXPECT_TRUE(logged(fmt::format("Extensions with storage in {}: [\"aaa\", \"zzz\"]",
        (data / "Default" / "Local Extension Settings").string())));
    EXPECT_TRUE(find_extension_storage(environment, BrowserType::Firefox).empty());
    EXPECT_TRUE(logged("Browser FIREFOX has no data directory"));
    environment.profiles.config_home.reset();
    EXPECT_FALSE(data_directory(environment.profiles, BrowserType::Opera));
}

TEST(StorageArchive, ReadBackWithItsHeaderBytes)
{
    std::string const long_name(120, 'n');
    auto const tar = tar_archive({ { "000003.log", std::string("\0\x01records", 9) }, { "CURRENT", "MANIFEST-1\n" },
        { long_name, "long" }, { "empty", "" } });
    EXPECT_EQ(tar.size() % 512, 0u);
    // The header's owner, group, names and devices are zero bytes, the type flag too.
    EXPECT_EQ(tar.substr(108, 16), std::string(16, '\0'));
    EXPECT_EQ(tar[156], '\0');
    EXPECT_EQ(tar.substr(265, 64), std::string(64, '\0'));
    EXPECT_EQ(tar.substr(100, 8), std::string("0000644\0", 8));

    auto const compressed = gzip(tar);
    ASSERT_TRUE(compressed);
    ASSERT_GE(compressed->size(), 10u);
    EXPECT_EQ(compressed->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10))
        << "no name, mtime 0, OS 255";
    EXPECT_EQ(unpack(*compressed),
        (std::vector<Unpacked> { { "000003.log", std::string("\0\x01records", 9), 0644, 0, true },
            { "CURRENT", "MANIFEST-1\n", 0644, 0, true }, { long_name, "long", 0644, 0, true },
            { "empty", "", 0644, 0, true } }));

    std::string bytes = "key=secret-1;other=secret-1 end";
    mask_in_place(bytes, { "secret-1", "abc" });
    EXPECT_EQ(bytes, "key=********;other=******** end");
}

TEST(StorageArchive, ProfileLabels)
{
    std::pair<char const*, char const*> const rows[] = { { "Profile 1", "Profile-1" },
        { "Opera Stable", "Opera-Stable" }, { "***", "" }, { "-a--b-", "a-b" }, { "Default", "Default" } };
    for (auto const& [name, label] : rows)
        EXPECT_EQ(profile_label(fs::path("/x") / name / "Local Extension Settings" / "id"), label);
}

TEST_F(ProfileTest, TheEndOfTheSessionUploadsLogsOrStorage)
{
    logs::update_secrets([](logs::LogSecrets const& secrets) {
        auto more = secrets;
        more.push_back("hunter22");
        return more;
    });
    // No session and no extension: nothing but the records.
    end_browser_session(*context, environment);
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(logged("Browser session not started, skipping extension storage upload"));

    write(storage(temp / "google-chrome" / "Profile 1") / "000003.log", "log with hunter22 inside");
    write(storage(temp / "google-chrome" / "Profile 1") / "sub" / "deeper", "not archived");
    write(storage(temp / "chromium" / "Default") / "CURRENT", "chromium's");
    add_extension(BrowserType::Chrome, "1", [](auto const&) {
        return Json::array({ Json { { "message", "the password is hunter22" }, { "level", "info" } }, "hunter22",
            Json { { "message", 5 } } });
    });
    add_extension(BrowserType::Chromium, "1", [](auto const&) { return std::nullopt; });
    {
        auto session = context->browser_session().lock();
        session->start_called = true;
        session->started = true;
    }
    end_browser_session(*context, environment);

    // Chrome's log came: no storage of Chrome; Chromium stayed silent: its storage goes up, masked.
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].kind, upload::UploadKind::BrowserLogs);
    EXPECT_TRUE(uploads[0].body.path.starts_with("computerapp/browserlogs/exec-1/CHROME-"));
    EXPECT_EQ(uploads[0].body.body, R"([{"level":"info","message":"the password is ***"},"hunter22",{"message":5}])");
    EXPECT_EQ(uploads[1].kind, upload::UploadKind::BrowserStorage);
    EXPECT_TRUE(uploads[1].body.path.starts_with("computerapp/browserstorage/exec-1/CHROMIUM-Default-"));
    EXPECT_EQ(uploads[1].body.content_type, "application/gzip");
    EXPECT_EQ(unpack(uploads[1].body.body), (std::vector<Unpacked> { { "CURRENT", "chromium's", 0644, 0, true } }));
    EXPECT_TRUE(logged("Collecting extension storage for [\"CHROMIUM\", \"EDGE\", \"OPERA\"]"));
    auto const session = *context->browser_session().lock();
    EXPECT_FALSE(session.start_called || session.started || session.browser);

    // Chrome silent in a Chrome session: its storage, with the secret masked byte for byte.
    uploads.clear();
    listener = std::make_shared<native_messaging::IpcListener>(native_messaging::ListenerKey {});
    add_extension(BrowserType::Chrome, "1", [](auto const&) { return std::nullopt; });
    context->browser_session().lock()->start_called = true;
    context->browser_session().lock()->browser = "CHROME";
    end_browser_session(*context, environment);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(unpack(uploads[0].body.body),
        (std::vector<Unpacked> { { "000003.log", "log with ******** inside", 0644, 0, true } }));
    EXPECT_TRUE(uploads[0].name.starts_with("Browser storage CHROME-Profile-1-"));

    // An archive over the limit is dropped.
    uploads.clear();
    environment.archive_limit = 10;
    context->browser_session().lock()->start_called = true;
    context->browser_session().lock()->browser = "CHROME";
    end_browser_session(*context, environment);
    EXPECT_TRUE(uploads.empty());
    EXPECT_TRUE(logged(fmt::format("Archive of {} is ", storage(temp / "google-chrome" / "Profile 1").string())));

    // Firefox's storage is never read from disk.
    context->browser_session().lock()->start_called = true;
    context->browser_session().lock()->browser = "FIREFOX";
    end_browser_session(*context, environment);
    EXPECT_TRUE(logged("Firefox extension storage cannot be read from disk, so its logs are only available over IPC"));
    EXPECT_TRUE(logged("Collecting extension storage for []"));
    logs::update_secrets([](logs::LogSecrets const&) { return logs::LogSecrets {}; });
}

TEST(HostLogs, EntriesOfAHost)
{
    auto const entry = read_log_entry(Json::parse(R"({"id": "i", "timestamp": "t", "level": "INFO",
        "loggerName": "n", "fileName": "f", "message": "m", "processId": 7, "line": null, "extra": 1})"));
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->process_id, 7u);
    EXPECT_EQ(entry->line, 0u);
    EXPECT_FALSE(entry->rpa_execution_id);
    EXPECT_FALSE(read_log_entry(Json::parse(R"({"id": "i", "timestamp": "t", "loggerName": "n", "fileName": "f",
        "message": "m"})")));
    EXPECT_FALSE(read_log_entry(Json::parse(R"({"id": "i", "timestamp": "t", "level": "INFO", "loggerName": "n",
        "fileName": "f", "message": "m", "line": -1})")));
}

} // namespace
} // namespace larkspire::rpa::browser
