// The switch-off of the earlier generation: its `_internal` folder, its shortcuts as Desktop Entry files, its
// files folders after its updater's lock, and its settings and keyring entries.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/python_fixture.h"
#include "install/python_switch_off.h"
#include "platform/linux/xdg_shortcut_takeover.h"
#include "support/spawned_process.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryRoot;
using python_migration::PythonApp;
using python_migration::sys::switch_off_python_app;

class PythonSwitchOff : public test::PythonAppTest {
protected:
    fs::path files_folder(std::string const& name = "Larkspire-files") const
    {
        auto const folder = root() / "roaming" / name;
        fs::create_directories(folder / "logs");
        std::ofstream(folder / "logs" / "a.log") << "x";
        return folder;
    }
    void set_lock_age(fs::path const& folder, std::chrono::seconds age) const
    {
        std::ofstream(folder / "update.lock") << "";
        fs::last_write_time(folder / "update.lock", std::chrono::file_clock::from_sys(m_clock.system_now() - age));
    }
};

TEST_F(PythonSwitchOff, InternalsAndShortcutsOnlyWithAnInstallFolderFilesFoldersAlways)
{
    auto const install = install_folder("install");
    auto const files = files_folder();
    m_shortcuts.report = { .lines = { "pointed to this app: /d/a.desktop", " ", "removed /d/b.desktop" },
        .error = "Failed to list /d: denied" };
    switch_off_python_app(
        switch_off_parts(), PythonApp { .files_folders = { files }, .install_folder = install }, true);
    EXPECT_FALSE(fs::exists(install / "_internal"));
    EXPECT_TRUE(fs::exists(install / "Larkspire.exe")) << "only _internal goes";
    EXPECT_EQ(m_shortcuts.asked, std::vector<fs::path> { install / "Larkspire.exe" });
    EXPECT_FALSE(fs::exists(files));
    auto const expected = std::vector<std::string> {
        fmt::format("Removed the Python app's {}", (install / "_internal").string()),
        "Python app's shortcut: pointed to this app: /d/a.desktop",
        "Python app's shortcut: removed /d/b.desktop",
        "Failed to handle the Python app's shortcuts: Failed to list /d: denied",
        fmt::format("Removed the Python app's files folder {}", files.string()),
    };
    EXPECT_EQ(messages(), expected) << "no settings: nothing more";

    auto const again = files_folder();
    auto const elsewhere = install_folder("elsewhere");
    m_shortcuts.asked.clear();
    switch_off_python_app(switch_off_parts(), PythonApp { .files_folders = { again } }, true);
    EXPECT_TRUE(m_shortcuts.asked.empty());
    EXPECT_TRUE(fs::exists(elsewhere / "_internal"));
    EXPECT_FALSE(fs::exists(again));
}

TEST_F(PythonSwitchOff, AFilesFolderWaitsForAFreshLockAndShowsTheEndOfTheUpdateLog)
{
    struct Row {
        char const* name;
        std::optional<std::chrono::seconds> lock_age;
        std::size_t sleeps;
    };
    for (auto const& row : {
             Row { "a lock 10 s old holds it until it is 600 s old", 10s, 118 },
             Row { "a lock dated in the future holds nothing", -60s, 0 },
             Row { "an old lock holds nothing", 600s, 0 },
             Row { "no lock", std::nullopt, 0 },
         }) {
        SCOPED_TRACE(row.name);
        auto const folder = files_folder();
        if (row.lock_age)
            set_lock_age(folder, *row.lock_age);
        m_sleeps.clear();
        switch_off_python_app(switch_off_parts(), PythonApp { .files_folders = { folder } }, true);
        EXPECT_EQ(m_sleeps.size(), row.sleeps);
        EXPECT_TRUE(std::ranges::all_of(m_sleeps, [](auto sleep) { return sleep == 5s; }));
        EXPECT_FALSE(fs::exists(folder));
    }

    // A lock that goes ends the wait at once.
    auto const folder = files_folder();
    set_lock_age(folder, 1s);
    auto parts = switch_off_parts();
    parts.sleep = [&](std::chrono::seconds duration, std::stop_token const&) {
        m_sleeps.push_back(duration);
        if (m_sleeps.size() == 3)
            fs::remove(folder / "update.lock");
    };
    m_sleeps.clear();
    std::ofstream log(folder / "update.log");
    for (int line = 1; line <= 100; ++line)
        log << "line " << line << "\r\n";
    log.close();
    switch_off_python_app(parts, PythonApp { .files_folders = { folder } }, true);
    EXPECT_EQ(m_sleeps.size(), 3u);
    std::string end = "The end of the Python app's update.log:";
    for (int line = 71; line <= 100; ++line)
        end += fmt::format("\nline {}", line);
    EXPECT_TRUE(logged(end)) << messages().back();
    EXPECT_FALSE(fs::exists(folder));

    // The stop ends the wait and the work.
    auto const held = files_folder();
    set_lock_age(held, 1s);
    std::stop_source stop;
    parts.sleep = [&](std::chrono::seconds, std::stop_token const&) { stop.request_stop(); };
    switch_off_python_app(parts, PythonApp { .files_folders = { held } }, true, stop.get_token());
    EXPECT_TRUE(fs::exists(held));

    auto const other = files_folder("Other-files");
    switch_off_python_app(switch_off_parts(), PythonApp { .files_folders = { other } }, true);
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(logged(fmt::format("Not a files folder of the Python app: {}", other.string())));
}

TEST_F(PythonSwitchOff, SettingsAndKeyringGoOnlyWhenTheImportAllowsAndTheLastLineClaimsOnlyWhatWent)
{
    auto const plant = [&] {
        m_keyring = std::make_shared<test::FakeCredentials>();
        for (auto const* account : { "auth_token", "proxy_password" }) {
            m_keyring->put("Larkspire", account, "s");
            m_keyring->put(fmt::format("{}@Larkspire", account), account, "s");
        }
        m_keyring->put("Larkspire", "someone", "theirs");
        write_key(
            RegistryRoot::CurrentUser, { { "computer_id", "c" }, { "window_geometry", "g" }, { "", "own copy" } });
    };
    auto const key
        = [&] { return m_registry.read_key(RegistryRoot::CurrentUser, python_migration::registry_key).value(); };
    PythonApp const with_settings { .settings = python_migration::Settings { { "computer_id", "c" } } };

    plant();
    switch_off_python_app(switch_off_parts(), with_settings, false);
    EXPECT_EQ(m_keyring->stored("Larkspire", "auth_token"), "s");
    EXPECT_EQ(key()->size(), 3u);
    switch_off_python_app(switch_off_parts(), PythonApp {}, true);
    EXPECT_EQ(m_keyring->stored("auth_token@Larkspire", "auth_token"), "s") << "no settings, nothing removed";

    switch_off_python_app(switch_off_parts(), with_settings, true);
    for (auto const* account : { "auth_token", "proxy_password" }) {
        EXPECT_EQ(m_keyring->stored("Larkspire", account), std::nullopt);
        EXPECT_EQ(m_keyring->stored(fmt::format("{}@Larkspire", account), account), std::nullopt);
    }
    EXPECT_EQ(m_keyring->stored("Larkspire", "someone"), "theirs");
    EXPECT_EQ(key(), (std::vector<platform::RegistryValue> { { .name = "", .data = "own copy" } }));
    EXPECT_EQ(messages().back(), "Removed the Python app's settings and login");

    fs::remove_all(root() / "user-registry");
    switch_off_python_app(switch_off_parts(), with_settings, true);
    EXPECT_EQ(messages().back(), "Removed the Python app's settings and login") << "a missing key is removed";

    plant();
    m_keyring->fail(test::FakeCredentials::Operation::Remove, { .code = 5, .detail = {} });
    switch_off_python_app(switch_off_parts(), with_settings, true);
    auto const all = messages();
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(
        all[all.size() - 3], "Failed to remove the Python app's auth_token: Deleting Larkspire failed with error 5");
    EXPECT_EQ(all[all.size() - 2],
        "Failed to remove the Python app's proxy_password: Deleting Larkspire failed with error 5");
    EXPECT_EQ(all.back(), "Removed the Python app's settings");
    EXPECT_EQ(key()->size(), 1u);

    plant();
    m_keyring->heal();
    fs::permissions(root() / "user-registry" / "Software" / "Larkspire", fs::perms::owner_read | fs::perms::owner_exec);
    switch_off_python_app(switch_off_parts(), with_settings, true);
    fs::permissions(root() / "user-registry" / "Software" / "Larkspire", fs::perms::owner_all);
    if (::geteuid() != 0) {
        EXPECT_TRUE(messages().back().starts_with("Failed to remove the Python app's settings: computer_id: "))
            << messages().back();
    }
}

// The shortcuts as Desktop Entry files in the folders of a home of the test's own.
class DesktopShortcuts : public test::PythonAppTest {
protected:
    fs::path desktop() const { return root() / "Desktop"; }
    fs::path applications() const { return root() / "data" / "applications"; }
    fs::path autostart() const { return root() / "config" / "autostart"; }
    fs::path entry(fs::path const& folder, std::string const& name, std::string const& exec) const
    {
        fs::create_directories(folder);
        std::ofstream(folder / name)
            << "[Desktop Entry]\nType=Application\nName=Old\nExec=" << exec
            << "\nIcon=old\nTerminal=false\n\n[Desktop Action new]\nExec=/x/Larkspire.exe new\n";
        fs::permissions(folder / name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return folder / name;
    }
    platform::ShortcutReport take_over(fs::path const& old_executable)
    {
        platform::linux::XdgShortcutTakeover takeover(
            { .config_home = root() / "config", .data_home = root() / "data", .identifier = "i", .launcher_name = "L" },
            [this] { return Result<fs::path>(desktop()); });
        return takeover.take_over(old_executable, "Larkspire",
            { .executable = "/opt/new app/larkspire",
                .name = "N",
                .comment = "C",
                .icon = "nl.larkspire.computerapp" });
    }
};

TEST_F(DesktopShortcuts, EntriesOfTheOldProgramAreRepointedOrDeletedAndOthersLeftAlone)
{
    auto const on_desktop = entry(desktop(), "old.desktop", R"("/x y/LARKSPIRE.exe" --flag %u)");
    auto const foreign = entry(desktop(), "foreign.desktop", "/usr/bin/larkspire.exe");
    auto const link = desktop() / "link.desktop";
    fs::create_symlink(on_desktop, link);
    auto const in_menu = entry(applications(), "old.DESKTOP", R"("/X Y/larkspire.exe")");
    auto const in_sub = entry(applications() / "Other", "old.desktop", R"("/x y/Larkspire.exe")");
    auto const in_own_menu = entry(applications() / "Larkspire", "old.desktop", R"("/x y/Larkspire.exe")");
    auto const at_login = entry(autostart(), "old.desktop", R"("/x y/Larkspire.exe")");
    auto const report = take_over("/x y/Larkspire.exe");

    EXPECT_EQ(report.error, std::nullopt);
    EXPECT_EQ(report.lines,
        (std::vector<std::string> { "pointed to this app: " + on_desktop.string(),
            "pointed to this app: " + in_menu.string(), "removed " + in_own_menu.string(),
            "removed " + at_login.string() }));
    auto const repointed = "[Desktop Entry]\nType=Application\nName=Old\nExec=\"/opt/new app/larkspire\"\n"
                           "Icon=nl.larkspire.computerapp\nTerminal=false\nPath=/opt/new app\n\n"
                           "[Desktop Action new]\nExec=/x/Larkspire.exe new\n";
    EXPECT_EQ(test::read_text_file(on_desktop), repointed);
    EXPECT_EQ(test::read_text_file(in_menu), repointed);
    EXPECT_EQ(
        fs::status(on_desktop).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_NE(test::read_text_file(foreign).find("Exec=/usr/bin/larkspire.exe"), std::string::npos);
    EXPECT_NE(test::read_text_file(in_sub).find("Exec=\"/x y/Larkspire.exe\""), std::string::npos);
    EXPECT_FALSE(fs::exists(applications() / "Larkspire")) << "emptied, so removed";
    EXPECT_FALSE(fs::exists(at_login));

    // A menu folder that still holds something stays.
    entry(applications() / "Larkspire", "old.desktop", R"("/x y/Larkspire.exe")");
    std::ofstream(applications() / "Larkspire" / "notes.txt") << "mine";
    EXPECT_EQ(take_over("/x y/Larkspire.exe").lines.size(), 1u);
    EXPECT_TRUE(fs::exists(applications() / "Larkspire" / "notes.txt"));
}

TEST(DesktopEntryExec, TheProgramIsTheFirstArgumentWithTheFormatsQuotingUndone)
{
    for (auto const& [exec, program] : std::vector<std::pair<std::string, std::optional<std::string>>> {
             { "/a/b %U", "/a/b" },
             { R"("/a b/c\\\\d" x)", R"(/a b/c\d)" },
             { R"("/a/\\"q\\"")", R"(/a/"q")" },
             { R"(/a\s/b)", "/a" },
             { R"("/a\s/b")", "/a /b" },
             { "/a/100%% -x", "/a/100%" },
             { "  ", std::nullopt },
         })
        EXPECT_EQ(platform::linux::exec_program(exec), program) << exec;
}

} // namespace
} // namespace larkspire
