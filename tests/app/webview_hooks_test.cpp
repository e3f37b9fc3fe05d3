#include "app/webview_hooks.h"

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "app/fake_windows.h"
#include "framework/app_scheme.h"
#include "http/backend.h"
#include "logs/log_fixture.h"
#include "support/temp_folder.h"

namespace larkspire::windows {
namespace {

constexpr auto backend_page = "https://backend.test/actions?version=2.0.8#top";

class NavigationTest : public logs::test::LogTest {
protected:
    NavigationTest() { test::use_backend_test(); }

    // The filter's answer, or nullopt when it gave none.
    std::optional<bool> navigate(std::string const& url)
    {
        std::optional<bool> answer;
        NavigationServices const services {
            .state = state,
            .main_window_url = [this]() -> Result<std::string> { return shown; },
            .check_pin =
                [this](std::string url, std::function<void(Result<>)> done) {
                    pin_checks.push_back(url);
                    done(pin);
                },
        };
        on_navigation(services, url, framework::NavigationDecision([&](bool allow) { answer = allow; }));
        return answer;
    }

    NavigationState state;
    Result<std::string> shown = framework::page_url("start");
    Result<> pin = {};
    std::vector<std::string> pin_checks;
};

TEST_F(NavigationTest, LetsInOnlyOwnPagesExactBlankAndThePinnedBackend)
{
    struct Case {
        std::string url;
        bool allowed;
        bool pin_checked;
    };
    std::vector<Case> const cases {
        { framework::page_url("login"), true, false },
        { "about:blank", true, false },
        { "about:blank#x", false, false },
        { "about:srcdoc", false, false },
        { backend_page, true, true },
        { "https://backend.test:444/actions", false, false },
        { "http://backend.test/actions", false, false },
        { "https://other.example/path?secret=1", false, false },
        { "file:///etc/passwd", false, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.url);
        pin_checks.clear();
        EXPECT_EQ(navigate(c.url), c.allowed);
        EXPECT_EQ(pin_checks.size(), c.pin_checked ? 1u : 0u);
    }
    // A blocked page shows in the log by its origin alone.
    for (auto const& message : messages()) {
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
        EXPECT_EQ(message.find("passwd"), std::string::npos) << message;
    }
    auto const all = messages();
    EXPECT_NE(std::ranges::find(all, "Navigation blocked: https://other.example"), all.end());
}

TEST_F(NavigationTest, RemembersTheFirstOwnPageWithoutItsFragment)
{
    EXPECT_EQ(navigate(framework::page_url("start")), true);
    EXPECT_EQ(navigate(framework::page_url("login")), true);
    EXPECT_EQ(state.local_page_url(), std::string(framework::app_origin) + "/index.html");
}

TEST_F(NavigationTest, RefusesTheWayBackFromTheBackendUnlessTheProgramAskedOnce)
{
    shown = std::string(backend_page);
    EXPECT_EQ(navigate(framework::page_url("start")), false);
    auto const all = messages();
    EXPECT_NE(std::ranges::find(all, "Refused to go back from the NextJS page to a bundled screen"), all.end());

    state.request_screen();
    EXPECT_EQ(navigate(framework::page_url("error")), true);
    EXPECT_EQ(navigate(framework::page_url("error")), false) << "the request counts once";

    // Any navigation takes the flag, so a stale request can't let a later back step through.
    state.request_screen();
    EXPECT_EQ(navigate("https://backend.test/settings/"), true);
    EXPECT_EQ(navigate(framework::page_url("start")), false);

    // An unreadable window doesn't stop the navigation.
    shown = error_text("No main window");
    EXPECT_EQ(navigate(framework::page_url("start")), true);
}

TEST_F(NavigationTest, BlocksTheBackendWhenItsPinFails)
{
    pin = error_text("the key of the backend.test certificate doesn't match the pin");
    EXPECT_EQ(navigate(backend_page), false);
    auto const lines = this->lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].at("level"), "ERROR");
    EXPECT_EQ(lines[lines.size() - 2].at("message"),
        "Public key pinning validation for the webview failed for https://backend.test: the key of the backend.test "
        "certificate doesn't match the pin");
    EXPECT_EQ(lines.back().at("message"), "Navigation blocked: https://backend.test");
}

TEST(DownloadNames, KeepsOnlyTheLastPathComponent)
{
    struct Case {
        std::string suggested;
        std::string name;
    };
    for (auto const& c : std::vector<Case> {
             { "report.pdf", "report.pdf" },
             { "", "download" },
             { ".", "download" },
             { "..", "download" },
             { "../../.bashrc", ".bashrc" },
             { "/etc/passwd", "passwd" },
             { "a\\..\\b.txt", "b.txt" },
             { "dir/", "download" },
         }) {
        SCOPED_TRACE(c.suggested);
        EXPECT_EQ(download_file_name(c.suggested), c.name);
    }
}

TEST(DownloadNames, CountsUpToTheFirstFreeName)
{
    test::TempFolder folder;
    auto const place = [&](std::string const& name) {
        auto path = free_download_path(folder.path(), name);
        std::ofstream(path) << "x";
        return path.filename().string();
    };
    EXPECT_EQ(place("report.pdf"), "report.pdf");
    EXPECT_EQ(place("report.pdf"), "report (1).pdf");
    EXPECT_EQ(place("report.pdf"), "report (2).pdf");
    EXPECT_EQ(place(".profile"), ".profile");
    EXPECT_EQ(place(".profile"), ".profile (1)");
    EXPECT_EQ(place("archive.tar.gz"), "archive.tar.gz");
    EXPECT_EQ(place("archive.tar.gz"), "archive.tar (1).gz");
    std::filesystem::create_directory(folder.path() / "notes");
    EXPECT_EQ(place("notes"), "notes (1)") << "a folder of that name counts as taken";
}

class DownloadTest : public logs::test::LogTest {
protected:
    DownloadServices services()
    {
        return { .memory = memory,
            .downloads_folder = [this]() -> Result<std::filesystem::path> { return folder; },
            .show_dialog = [this](bool is_error, std::string text) { dialogs.emplace_back(is_error, text); } };
    }
    test::TempFolder temp;
    Result<std::filesystem::path> folder = temp.path();
    DownloadMemory memory;
    std::vector<std::pair<bool, std::string>> dialogs;
};

TEST_F(DownloadTest, TellsWhereAFinishedDownloadWentAndFailsAnUnseenOne)
{
    auto const path
        = on_download_start(services(), { .url = "https://backend.test/f", .suggested_file_name = "../x.csv" });
    ASSERT_EQ(path, temp.path() / "x.csv");
    on_download_end(services(), { .url = "https://backend.test/f", .path = *path, .succeeded = true });
    on_download_end(services(), { .url = "https://backend.test/f", .path = *path, .succeeded = true });
    on_download_start(services(), { .url = "https://backend.test/g", .suggested_file_name = "g" });
    on_download_end(services(), { .url = "https://backend.test/g", .succeeded = false, .error = "cut" });
    using Dialog = std::pair<bool, std::string>;
    EXPECT_EQ(dialogs,
        (std::vector<Dialog> { { false, "Bestand opgeslagen in Downloads: x.csv" },
            { true, "Downloaden van het bestand is mislukt." }, { true, "Downloaden van het bestand is mislukt." } }));
}

TEST_F(DownloadTest, RefusesWithoutADownloadsFolder)
{
    folder = error_text("HOME is not set");
    EXPECT_EQ(on_download_start(services(), { .url = "https://backend.test/f" }), std::nullopt);
    EXPECT_EQ(messages().back(), "No Downloads folder: HOME is not set");
}

TEST_F(DownloadTest, FindsTheFolderOfTheUserDirectories)
{
    auto const home = temp.path() / "home";
    std::filesystem::create_directories(home / ".config");
    std::ofstream(home / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"$HOME/Binnen\"\n";
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(downloads_folder(), home / "Binnen");
    EXPECT_TRUE(std::filesystem::is_directory(home / "Binnen"));
    std::filesystem::remove(home / ".config" / "user-dirs.dirs");
    EXPECT_EQ(downloads_folder(), home / "Downloads");
}

TEST_F(DownloadTest, LogsFailedLoadsButNotCancelledOnes)
{
    on_load_failure({ .url = "https://backend.test/a?token=1", .error = "refused", .cancelled = true });
    EXPECT_TRUE(messages().empty());
    on_load_failure({ .url = "https://backend.test/a?token=1", .error = "refused", .cancelled = false });
    EXPECT_EQ(messages().back(), "Page failed to load: https://backend.test/a, COREWEBVIEW2_WEB_ERROR_STATUS refused");
}

} // namespace
} // namespace larkspire::windows
