// The detection of the earlier generation: its settings, files folders, installer registration, install folder
// and processes, over the registry's stand-in and real folders and processes.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/debug_text.h"
#include "install/python_fixture.h"
#include "install/python_migration.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "support/fake_credentials.h"
#include "support/spawned_process.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::RegistryRoot;
using python_migration::Settings;

class PythonDetection : public test::PythonAppTest { };

TEST_F(PythonDetection, NothingKnownIsNothingFoundAndStartsNothing)
{
    // Names outside the known settings, and known ones of other kinds, count for nothing.
    write_key(RegistryRoot::CurrentUser, { { "other", "1" }, { "window", "x" }, { "computer_id", { 1, 2 } } });
    fs::create_directories(roaming() / "Larkspire-other");
    bool registered = false;
    auto const store_file = root() / "settings.json";
    auto thread = python_migration::detect_python_app({
        .sources = sources({ { .id = 7, .image = root() / "nowhere" / "Larkspire.exe" } }),
        .import = { .store = settings::open_store(store_file), .keyring = m_keyring },
        .switch_off = switch_off_parts(),
        .register_host = [&] { registered = true; },
    });
    EXPECT_FALSE(thread);
    EXPECT_FALSE(registered);
    EXPECT_TRUE(messages().empty());
}

TEST_F(PythonDetection, TheFilesFolderAloneIsFoundImportedWithoutSettingsAndRemoved)
{
    auto const folder = roaming() / "Larkspire-files";
    fs::create_directories(folder);
    bool registered = false;
    auto thread = python_migration::detect_python_app({
        .sources = sources(),
        .import = { .store = settings::open_store(root() / "settings.json"), .keyring = m_keyring },
        .switch_off = switch_off_parts(),
        .register_host = [&] { registered = true; },
    });
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_TRUE(registered);
    EXPECT_TRUE(m_shortcuts.asked.empty()) << "no install folder, no shortcuts";
    EXPECT_FALSE(fs::exists(folder));
    auto const all = messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front(),
        fmt::format("Found the Python app: settings none, files folders [{}], install folder None, no MSI",
            debug_quoted(folder.string())));
    EXPECT_TRUE(logged(fmt::format("Removed the Python app's files folder {}", folder.string())));
}

TEST_F(PythonDetection, TheMovedFilesFolderCountsOnlyUnderItsOwnName)
{
    auto const default_folder = roaming() / "Larkspire-files";
    auto const moved = root() / "elsewhere" / "Larkspire-files";
    auto const renamed = root() / "elsewhere" / "Other-files";
    struct Row {
        char const* name;
        bool default_exists;
        fs::path override_path;
        std::vector<fs::path> expected;
    };
    for (auto const& row : {
             Row { "another name is ignored", false, renamed, {} },
             Row { "the default named again is listed once", true, default_folder, { default_folder } },
             Row { "the default with a trailing slash is listed once", true, default_folder / "", { default_folder } },
             Row { "a moved folder follows the default", true, moved, { default_folder, moved } },
             Row { "a moved folder alone", false, moved, { moved } },
         }) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root());
        fs::create_directories(moved);
        fs::create_directories(renamed);
        if (row.default_exists)
            fs::create_directories(default_folder);
        write_key(RegistryRoot::CurrentUser, { { "files_dir_override", row.override_path.string() } });
        auto const found = python_migration::find_python_app(sources());
        ASSERT_TRUE(found);
        EXPECT_EQ(found->files_folders, row.expected);
    }
}

TEST_F(PythonDetection, TheInstallFolderIsTheFirstCandidateThatPasses)
{
    auto const own = root() / "agent";
    struct Row {
        char const* name;
        std::optional<std::string> location;
        std::optional<std::string> user_path;
        std::optional<std::string> machine_32_path;
        std::vector<platform::RunningProcess> processes;
        std::optional<fs::path> expected;
    };
    fs::remove_all(root());
    install_folder("agent");
    auto const bare = install_folder("bare", false);
    auto const full = install_folder("full");
    auto const running = install_folder("running");
    for (auto const& row : {
             Row { "the agent's own folder is never taken", own.string(), own.string(), {}, {}, std::nullopt },
             Row { "the installer's location needs only the executable", bare.string(), {}, {}, {}, bare },
             Row { "a registry path needs _internal", {}, bare.string(), full.string(), {}, full },
             Row { "the machine's 32-bit view is read", {}, {}, full.string() + "/", {}, full.string() + "/" },
             Row { "a process's folder comes last", {}, {}, {},
                 { { .id = 4242, .image = full / "Larkspire.exe" }, { .id = 9, .image = running / "larkspire.EXE" } },
                 running },
         }) {
        SCOPED_TRACE(row.name);
        m_installer.product = row.location ? std::optional<std::string>("{PRODUCT}") : std::nullopt;
        m_installer.properties.clear();
        if (row.location)
            m_installer.properties["InstallLocation"] = *row.location;
        fs::remove_all(root() / "user-registry");
        fs::remove_all(root() / "machine-registry");
        if (row.user_path)
            write_key(RegistryRoot::CurrentUser, { { "Path", *row.user_path } });
        if (row.machine_32_path)
            write_key(RegistryRoot::LocalMachine32, { { "Path", *row.machine_32_path } });
        auto const found = python_migration::find_python_app(sources(row.processes));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->install_folder, row.expected);
    }
}

TEST_F(PythonDetection, TheInstallerRegistrationNamesItsVersionAndWhoItIsFor)
{
    struct Row {
        std::optional<std::string> assignment;
        std::optional<std::string> version;
        std::string text;
    };
    for (auto const& row : {
             Row { "1", "3.2.1", "MSI {P} 3.2.1 for all users" },
             Row { "0", "3.2.1", "MSI {P} 3.2.1 for this user" },
             Row { "11", std::nullopt, "MSI {P}  for this user" },
             Row { std::nullopt, "1", "MSI {P} 1 for this user" },
         }) {
        SCOPED_TRACE(row.text);
        m_installer.product = "{P}";
        m_installer.properties.clear();
        if (row.assignment)
            m_installer.properties["AssignmentType"] = *row.assignment;
        if (row.version)
            m_installer.properties["VersionString"] = *row.version;
        auto const found = python_migration::find_python_app(sources());
        ASSERT_TRUE(found);
        EXPECT_EQ(python_migration::found_line(*found),
            "Found the Python app: settings none, files folders [], install folder None, " + row.text);
    }
}

TEST_F(PythonDetection, SettingsKeepTextsAndNumbersOfKnownNames)
{
    write_key(RegistryRoot::CurrentUser,
        { { "computer_id", "c-1" }, { "proxy_port", 8080 }, { "boot_start_enabled", 4294967295u }, { "proxy_host", -1 },
            { "user_id", 1.5 }, { "window_x", "kept" }, { "Computer_name", "wrong case" },
            { "LOG_FILE_PATH", "%APPDATA%\\log" } });
    EXPECT_EQ(python_migration::read_python_settings(m_registry),
        (Settings { { "computer_id", "c-1" }, { "proxy_port", "8080" }, { "boot_start_enabled", "4294967295" },
            { "window_x", "kept" }, { "LOG_FILE_PATH", "%APPDATA%\\log" } }));
    write_key(RegistryRoot::CurrentUser, { { "unknown", "1" } });
    EXPECT_EQ(python_migration::read_python_settings(m_registry), std::nullopt);
}

TEST(PythonSettings, NamesBooleansAndPortsReadAsTheEarlierGenerationWroteThem)
{
    for (auto const& [name, known] : std::vector<std::pair<std::string, bool>> { { "computer_id", true },
             { "old_files_dir_to_delete", true }, { "window_", true }, { "window_state", true }, { "window", false },
             { "Computer_id", false }, { "path", false } })
        EXPECT_EQ(python_migration::is_python_setting(name), known) << name;

    Settings const settings { { "a", "TRUE" }, { "b", "yes" }, { "c", " 1" }, { "d", "0" }, { "e", "False" },
        { "f", "1" } };
    for (auto const& [name, value] :
        std::vector<std::pair<std::string, std::optional<bool>>> { { "a", true }, { "b", std::nullopt },
            { "c", std::nullopt }, { "d", false }, { "e", false }, { "f", true }, { "missing", std::nullopt } })
        EXPECT_EQ(python_migration::parse_bool_setting(settings, name), value) << name;

    for (auto const& [text, port] :
        std::vector<std::pair<std::string, std::optional<std::uint16_t>>> { { "+8080", 8080 }, { "8080", 8080 },
            { "8080 ", std::nullopt }, { "-1", std::nullopt }, { "70000", std::nullopt }, { "65535", 65535 },
            { "0", 0 }, { "", std::nullopt }, { "+", std::nullopt }, { "++1", std::nullopt } })
        EXPECT_EQ(python_migration::parse_port_setting(text), port) << text;
}

TEST_F(PythonDetection, AFolderIsTheEarlierGenerationsWithItsExecutableAndInternalsOrAsExpected)
{
    auto const full = install_folder("full");
    auto const bare = install_folder("bare", false);
    auto const linked = root() / "linked";
    fs::create_directories(linked / "_internal");
    fs::create_symlink(full / "Larkspire.exe", linked / "Larkspire.exe");
    auto const internal_file = install_folder("internal-file", false);
    std::ofstream(internal_file / "_internal") << "not a folder";
    using python_migration::sys::is_python_app_folder;
    struct Row {
        char const* name;
        std::optional<fs::path> excluded;
        std::optional<fs::path> expected;
        fs::path folder;
        bool is_it;
    };
    for (auto const& row : {
             Row { "executable and _internal", std::nullopt, std::nullopt, full, true },
             Row { "the excluded folder, with a trailing slash", full / "", std::nullopt, full, false },
             Row { "excluded in another letter case is another folder", root() / "FULL", std::nullopt, full, true },
             Row { "executable alone", std::nullopt, std::nullopt, bare, false },
             Row { "executable alone where expected", std::nullopt, bare.string() + "/", bare, true },
             Row { "expected in another letter case", std::nullopt, root() / "BARE", bare, false },
             Row { "a linked executable", std::nullopt, std::nullopt, linked, false },
             Row { "_internal as a file", std::nullopt, std::nullopt, internal_file, false },
             Row { "nothing there", std::nullopt, root() / "none", root() / "none", false },
         }) {
        EXPECT_EQ(is_python_app_folder(row.excluded, row.expected, row.folder), row.is_it) << row.name;
    }
}

// A copy of sleep under the earlier generation's executable name, running until it is stopped.
std::unique_ptr<test::SpawnedProcess> start_dummy(fs::path const& folder, std::string const& name)
{
    fs::create_directories(folder);
    fs::copy_file("/bin/sleep", folder / name);
    auto process = std::make_unique<test::SpawnedProcess>(
        test::SpawnOptions { .program = folder / name, .argv = { name, "600" }, .environment = {} });
    auto const image = folder / name;
    bool const running = test::wait_until(
        [&] {
            auto const all = platform::running_processes();
            return std::ranges::any_of(all, [&](platform::RunningProcess const& p) {
                return p.id == static_cast<std::uint32_t>(process->pid()) && p.image == image;
            });
        },
        10s);
    EXPECT_TRUE(running) << image;
    return process;
}

TEST_F(PythonDetection, ItsProcessesInTheInstallFolderAreStoppedAndOthersLeftRunning)
{
    auto const inside_folder = install_folder("install");
    auto inside = start_dummy(inside_folder, "LARKSPIRE.EXE");
    auto helper = start_dummy(inside_folder, "LarkspireNativeMessaging.exe");
    auto outside = start_dummy(root() / "elsewhere", "Larkspire.exe");
    auto other_name = start_dummy(inside_folder, "Larkspire.ex");

    auto processes = python_migration::sys::find_python_processes(
        platform::running_processes(), static_cast<std::uint32_t>(inside->pid()), inside_folder);
    ASSERT_EQ(processes.size(), 1u) << "the own process is skipped";
    EXPECT_EQ(processes[0].id, static_cast<std::uint32_t>(helper->pid()));

    python_migration::Sources real {
        .registry = m_registry,
        .installer = m_installer,
        .processes = platform::running_processes,
        .own_process_id = platform::process_id(),
    };
    python_migration::sys::stop_python_processes(real, inside_folder);
    EXPECT_EQ(inside->wait_for_exit(10s), 128 + SIGKILL);
    EXPECT_EQ(helper->wait_for_exit(10s), 128 + SIGKILL);
    EXPECT_EQ(outside->wait_for_exit(0ms), std::nullopt);
    EXPECT_EQ(other_name->wait_for_exit(0ms), std::nullopt);
    EXPECT_TRUE(logged(fmt::format(
        "Stopped the Python app's process {} ({})", inside->pid(), (inside_folder / "LARKSPIRE.EXE").string())));

    // A process that is gone by the time it is stopped can't be reached.
    EXPECT_EQ(platform::stop_process(static_cast<std::uint32_t>(inside->pid()), inside_folder / "LARKSPIRE.EXE", 0ms),
        platform::StopOutcome::CantOpen);
    EXPECT_EQ(platform::stop_process(static_cast<std::uint32_t>(outside->pid()), inside_folder / "LARKSPIRE.EXE", 0ms),
        platform::StopOutcome::CantOpen)
        << "a process that runs another executable is left alone";
    EXPECT_EQ(outside->wait_for_exit(0ms), std::nullopt);
}

} // namespace
} // namespace larkspire
