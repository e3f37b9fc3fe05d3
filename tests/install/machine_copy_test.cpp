// The copy for all users at work, on a frame with in-memory windows: the user's key in a config folder of the
// test's own, the installer and the own copy as real scripts that record how they were started, and the
// download's retry against the local test backend.
#include "install/machine_copy.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/fake_windows.h"
#include "base/build_settings.h"
#include "framework/app_scheme.h"
#include "install/all_users_copy.h"
#include "logs/log_fixture.h"
#include "platform/process.h"
#include "platform/user_key.h"
#include "support/fake_app_frame.h"
#include "support/spawned_process.h"
#include "support/tar_gz.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

namespace larkspire::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto timeout = 20s;

// A shell script that writes its path, its arguments and LARKSPIRE_SHOW_PROGRESS, one a line, to `record`.
std::string recording_script(fs::path const& record)
{
    return fmt::format("#!/bin/sh\n"
                       "{{ printf '%s\\n' \"$0\" \"$@\"; printf 'progress=%s\\n' \"$LARKSPIRE_SHOW_PROGRESS\"; }} "
                       "> '{0}.tmp'\n"
                       "mv '{0}.tmp' '{0}'\n",
        record.string());
}

std::vector<std::string> lines_of(fs::path const& file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class ScopedVariable {
public:
    ScopedVariable(char const* name, std::string const& value)
        : m_name(name)
    {
        if (char const* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    char const* m_name;
    std::optional<std::string> m_old;
};

class MachineCopy : public logs::test::LogTest {
protected:
    ~MachineCopy() override
    {
        EXPECT_TRUE(test::wait_until([&] { return !install_running(app); }, timeout)) << "an install thread is left";
        app.end();
    }

    // The ports answer from the fixture's members; a test changes those before it starts.
    void wire() { wire(app); }
    void wire(AppHandle const& into)
    {
        MachineCopyPorts ports;
        ports.download = [this](AppHandle const& from) -> Result<updater::check::Installer> {
            ++downloads;
            if (download_gate) {
                download_entered.set_value();
                download_gate->wait();
            }
            if (use_real_download)
                return updater::check::download_installer_for_user(from);
            if (!package)
                return failure("download the installer", "the backend is gone");
            return *package;
        };
        ports.lookup_proxy = [this](AppHandle const&, std::stop_token) {
            ++lookups;
            return lookup_changes;
        };
        ports.backend_reachable = [this](AppHandle const&) { return reachable; };
        ports.on_install_window_event = [this](framework::WebWindow&, framework::WindowEvent&) { ++window_events; };
        ports.second_start_delay = 0ms;
        into.manage<MachineCopyPorts>(std::move(ports));
    }

    fs::path own_executable() const { return *platform::executable_path(); }
    // An own copy in the folder `user`, recorded in the user's key.
    fs::path add_own_copy()
    {
        fs::create_directories(m_home / "user");
        auto const own = m_home / "user" / own_executable().filename();
        std::ofstream(own) << recording_script(m_record);
        fs::permissions(own, fs::perms::owner_all);
        auto const written
            = platform::write_user_key_default(build_settings().product_name, (m_home / "user").string());
        EXPECT_TRUE(written) << written.error().message;
        return own;
    }
    std::string failure_json() { return to_json(install_failure(app)).dump(); }

    test::TempFolder m_home;
    ScopedVariable m_home_variable { "HOME", m_home.path().string() };
    ScopedVariable m_config_variable { "XDG_CONFIG_HOME", (m_home / "config").string() };
    fs::path m_record = m_home / "record";
    test::FakeWindowFrame frame;
    AppHandle app = frame.app();

    int downloads = 0;
    int lookups = 0;
    int window_events = 0;
    bool lookup_changes = false;
    bool reachable = true;
    bool use_real_download = false;
    std::optional<updater::check::Installer> package;
    std::optional<std::shared_future<void>> download_gate;
    std::promise<void> download_entered;
};

TEST_F(MachineCopy, TheOwnCopyIsTheExecutableInTheFolderOfTheUsersKey)
{
    auto const product = build_settings().product_name;
    EXPECT_EQ(find_own_copy(product), std::nullopt) << "no key";
    auto const read = platform::read_user_key_default(product);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, std::nullopt);

    fs::create_directories(m_home / "user");
    ASSERT_TRUE(platform::write_user_key_default(product, (m_home / "user").string()));
    EXPECT_EQ(platform::read_user_key_default(product).value(), (m_home / "user").string());
    EXPECT_EQ(find_own_copy(product), std::nullopt) << "a folder without the executable";

    auto const own = add_own_copy();
    EXPECT_EQ(find_own_copy(product), own);

    // A key that others may read or change names nothing: another user could choose what runs.
    auto const key_file = m_home / "config" / "Larkspire" / product / "default-value";
    ASSERT_TRUE(fs::is_regular_file(key_file));
    fs::permissions(key_file, fs::perms::others_write, fs::perm_options::add);
    EXPECT_EQ(find_own_copy(product), std::nullopt);
    EXPECT_FALSE(platform::read_user_key_default(product));

    // The key naming the folder of this very executable.
    ASSERT_TRUE(platform::write_user_key_default(product, own_executable().parent_path().string()));
    EXPECT_EQ(find_own_copy(product), std::nullopt);
}

TEST_F(MachineCopy, AFailedDownloadIsTriedOnceMoreOnlyWhenTheProxyLookupChangedTheProxy)
{
    auto started = test::TestBackend::start();
    ASSERT_TRUE(started) << started.error().message;
    auto const backend = std::move(*started);
    ASSERT_TRUE(backend->use());
    std::string const path = "/api/v1/public/computerapp/update/linux/x86_64/" + build_settings().version;
    ASSERT_TRUE(backend->script({ { "method", "GET" }, { "path", path }, { "count", -1 }, { "status", 500 } }));
    use_real_download = true;
    wire();
    auto const seen = [&] { return backend->requests("method=GET&path=" + path).value().size(); };

    lookup_changes = false;
    auto const unchanged = download_installer(app);
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(seen(), 1u);
    EXPECT_EQ(lookups, 1);
    EXPECT_TRUE(logged("Downloading the installer failed, looking up the proxy: " + unchanged.error().message));
    EXPECT_FALSE(logged("Downloading again after the proxy lookup"));

    lookup_changes = true;
    EXPECT_FALSE(download_installer(app));
    EXPECT_EQ(seen(), 3u) << "two more";
    EXPECT_EQ(lookups, 2) << "no further lookup after the second attempt";
    EXPECT_TRUE(logged("Downloading again after the proxy lookup"));
    auto const request = backend->requests("method=GET&path=" + path).value().front();
    EXPECT_NE(request.dump().find("installForUser"), std::string::npos) << request.dump();
}

TEST_F(MachineCopy, TheInstallerStartsAfterTheClaimIsReleasedAndTheCopyExits)
{
    package = updater::check::Installer { .version = "2.0.8",
        .bytes = test::tar_gz({ { "larkspire", recording_script(m_record) } }) };
    wire();
    std::optional<bool> started_before_release;
    frame.on_release_instance = [&] { started_before_release = fs::exists(m_record); };
    ScopedVariable record_variable("LARKSPIRE_TEST_RECORD", m_record.string());

    install_for_user(app);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(m_record); }, timeout))
        << fmt::format("{}", fmt::join(messages(), "\n"));
    auto const record = lines_of(m_record);
    ASSERT_EQ(record.size(), 4u);
    fs::path const installer = record[0];
    fs::remove_all(installer.parent_path());
    EXPECT_EQ(installer.filename(), "LarkspireInstall-2.0.8");
    EXPECT_TRUE(installer.parent_path().filename().string().starts_with("larkspire-update-")) << installer;
    EXPECT_EQ(record[1], "--install");
    EXPECT_EQ(record[2], (m_home / ".local" / "lib" / "larkspire").string());
    EXPECT_EQ(record[3], "progress=install");
    EXPECT_EQ(frame.instance_releases, 1);
    EXPECT_EQ(started_before_release, false);
    EXPECT_EQ(frame.exit_requests, std::vector { 0 });
    EXPECT_FALSE(install_running(app));
    EXPECT_TRUE(logged("Starting " + installer.string() + " for this user"));
    EXPECT_TRUE(logged("Started the installer, exiting"));

    ASSERT_EQ(frame.built.size(), 1u);
    auto const& window = frame.built.front();
    EXPECT_EQ(window.label, "install");
    EXPECT_EQ(window.url, framework::page_url("install"));
    EXPECT_EQ(window.title, build_settings().product_name);
    EXPECT_EQ(window.inner_size.width, 440);
    EXPECT_EQ(window.inner_size.height, 320);
    EXPECT_TRUE(window.centered);
    EXPECT_FALSE(window.resizable);
    EXPECT_FALSE(window.minimizable);
    EXPECT_TRUE(window.closable);
    ASSERT_TRUE(window.on_event);
    test::FakeWebWindow closing("install");
    framework::WindowEvent close = framework::CloseRequested {};
    window.on_event(closing, close);
    EXPECT_EQ(window_events, 1) << "the shell's handler";
}

TEST_F(MachineCopy, AFailureIsKeptForThePageAndTheWindowStays)
{
    struct Case {
        std::optional<updater::check::Installer> package;
        bool reachable;
        char const* details;
    };
    Case const cases[] = {
        { std::nullopt, false, "Failed to download the installer: the backend is gone" },
        { updater::check::Installer { .version = "../2.0.8", .bytes = test::tar_gz({ { "larkspire", "x" } }) }, true,
            "Failed to write the installer: the version ../2.0.8 is not a semantic version" },
        { updater::check::Installer { .version = "2.0.8", .bytes = test::tar_gz({ { "other", "x" } }) }, true,
            "Failed to read the update package: it holds no file larkspire" },
    };
    wire();
    EXPECT_EQ(failure_json(), "null") << "before any failure";
    for (auto const& row : cases) {
        SCOPED_TRACE(row.details);
        package = row.package;
        reachable = row.reachable;
        install_for_user(app);
        EXPECT_EQ(
            install_failure(app), (InstallFailure { .is_connection_failure = !row.reachable, .details = row.details }));
        EXPECT_TRUE(logged(fmt::format("Failed to install the app for this user: {}", row.details)));
    }
    EXPECT_EQ(failure_json(),
        R"({"isConnectionFailure":false,"details":"Failed to read the update package: it holds no file larkspire"})");
    EXPECT_EQ(frame.instance_releases, 0);
    EXPECT_TRUE(frame.exit_requests.empty()) << "the window shows the failure";
    EXPECT_EQ(frame.built.size(), 1u) << "one window, brought forward again";
}

TEST_F(MachineCopy, ARetryClearsTheFailureAndASecondStartDuringTheInstallFocusesTheWindow)
{
    wire();
    install_for_user(app);
    ASSERT_TRUE(install_failure(app));

    std::promise<void> gate;
    download_gate = gate.get_future().share();
    start_install(app);
    download_entered.get_future().wait();
    EXPECT_EQ(failure_json(), "null") << "after the retry";
    EXPECT_TRUE(install_running(app));
    start_install(app);

    // The window is open: a second start brings it forward (here its focus fails, which shows that it was asked).
    ASSERT_EQ(frame.built.size(), 1u);
    frame.windows_by_label.at("install")->failing = { "focus" };
    on_second_start(app, { "larkspire" });
    EXPECT_EQ(frame.built.size(), 1u);
    EXPECT_TRUE(logged("Failed to show the install window: Failed to focus: the fake was told to fail"));

    gate.set_value();
    ASSERT_TRUE(test::wait_until([&] { return !install_running(app); }, timeout));
    EXPECT_EQ(downloads, 2) << "one install thread at a time";
    EXPECT_TRUE(install_failure(app));
}

TEST_F(MachineCopy, WithoutAWindowAFailureEndsTheCopyWithCode1)
{
    test::FakeAppFrame bare;
    AppHandle const without_windows = bare.app();
    wire(without_windows);
    install_for_user(without_windows);
    EXPECT_EQ(bare.exit_requests, std::vector { 1 });
    EXPECT_TRUE(logged_starting("Failed to open the install window: "));
    EXPECT_TRUE(install_failure(without_windows));
    without_windows.end();
}

TEST_F(MachineCopy, ASecondStartHandsOverToAnOwnCopyThatAppeared)
{
    wire();
    on_second_start(app, { "larkspire" });
    EXPECT_TRUE(frame.built.empty()) << "no install, no failure: nothing to show";

    auto const own = add_own_copy();
    on_second_start(app, { "larkspire", "larkspire://open", "--flag" });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(m_record); }, timeout));
    EXPECT_EQ(
        lines_of(m_record), (std::vector<std::string> { own.string(), "larkspire://open", "--flag", "progress=" }));
    EXPECT_EQ(frame.instance_releases, 1);
    EXPECT_EQ(frame.exit_requests, std::vector { 0 });
    EXPECT_TRUE(logged("This user has an own copy now, starting " + own.string()));
    EXPECT_TRUE(logged("Started the user's own copy, exiting"));
    EXPECT_TRUE(frame.built.empty());

    // One that can't start: the install goes on, and a later second start shows its failure again.
    fs::remove(m_record);
    fs::permissions(own, fs::perms::owner_read | fs::perms::owner_write);
    install_for_user(app);
    EXPECT_TRUE(logged_starting("Failed to start " + own.string() + ": "));
    ASSERT_TRUE(install_failure(app));
    ASSERT_EQ(frame.built.size(), 1u);
    frame.windows_by_label.clear();
    on_second_start(app, { "larkspire" });
    EXPECT_EQ(frame.built.size(), 2u) << "the closed window opened again";
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(MachineCopy, AnInstallHandsOverAtOnceWhenTheUserHasAnOwnCopy)
{
    wire();
    auto const own = add_own_copy();
    install_for_user(app);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(m_record); }, timeout));
    EXPECT_EQ(lines_of(m_record).front(), own.string());
    EXPECT_EQ(downloads, 0);
    EXPECT_TRUE(frame.built.empty());
    EXPECT_EQ(frame.exit_requests, std::vector { 0 });
}

} // namespace
} // namespace larkspire::install
