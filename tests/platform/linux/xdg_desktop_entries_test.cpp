// The desktop's entries in folders of the test's own: what desktop-file-validate and GLib read back from the
// files, the start at login's states, the launchers, and the URL scheme's handler with xdg-mime.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include "platform/linux/xdg_desktop_entries.h"
#include "platform/process.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What desktop-file-validate says of the file: empty when it finds no error (its hints and warnings aside).
std::string validation_errors(fs::path const& file)
{
    std::vector<std::string> const arguments { file.string() };
    auto const ran = run_program("desktop-file-validate", arguments, 20s);
    EXPECT_TRUE(ran) << ran.error().message;
    if (!ran)
        return "not run";
    std::string errors;
    std::size_t start = 0;
    while (start < ran->output.size()) {
        auto const end = ran->output.find('\n', start);
        auto const line = ran->output.substr(start, end - start);
        if (line.find("error: ") != std::string::npos)
            errors += line + "\n";
        start = end == std::string::npos ? ran->output.size() : end + 1;
    }
    return errors;
}

// The Exec command line as a desktop runs it: the string unescaped by GLib's key file, "%%" made "%", the
// arguments split by GLib's shell rules, which are the specification's quoting rules.
std::vector<std::string> exec_arguments(fs::path const& file, std::string* working_folder = nullptr)
{
    GKeyFile* keys = g_key_file_new();
    GError* error = nullptr;
    std::vector<std::string> arguments;
    if (!g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, &error)) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        g_key_file_free(keys);
        return arguments;
    }
    char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    char* path = g_key_file_get_string(keys, "Desktop Entry", "Path", nullptr);
    if (working_folder != nullptr && path != nullptr)
        *working_folder = path;
    std::string command = exec == nullptr ? "" : exec;
    for (std::size_t at = command.find("%%"); at != std::string::npos; at = command.find("%%", at + 1))
        command.erase(at, 1);
    int count = 0;
    char** argv = nullptr;
    if (g_shell_parse_argv(command.c_str(), &count, &argv, &error)) {
        for (int i = 0; i < count; ++i)
            arguments.emplace_back(argv[i]);
        g_strfreev(argv);
    } else {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    g_free(exec);
    g_free(path);
    g_key_file_free(keys);
    return arguments;
}

class DesktopEntries : public testing::Test {
protected:
    XdgDesktopEntries entries() const
    {
        return XdgDesktopEntries({ .config_home = m_home / "config",
            .data_home = m_home / "data",
            .identifier = "nl.larkspire.computerapp",
            .launcher_name = "Larkspire" });
    }
    LaunchTarget target(fs::path executable) const
    {
        return { .executable = std::move(executable),
            .name = "Larkspire",
            .comment = "Larkspire",
            .icon = "nl.larkspire.computerapp" };
    }
    test::TempFolder m_home;
};

TEST_F(DesktopEntries, AnExecutablePathOfAnyCharactersComesBackWholeFromEveryEntry)
{
    auto made = entries();
    for (std::string const folder : { "plain", "with space", "quote \" and 'single'", "dollar $HOME `x` 100%",
             "back\\slash", "ünïcødé 名前", " leading space" }) {
        SCOPED_TRACE(folder);
        auto const executable = m_home / folder / "larkspire";
        auto const launch = target(executable);
        ASSERT_TRUE(made.write_shortcut(ShortcutLocation::StartMenu, launch));
        ASSERT_TRUE(made.enable_autostart(launch));
        for (auto const& file : { made.applications_folder() / "Larkspire.desktop", made.autostart_file() }) {
            SCOPED_TRACE(file.string());
            EXPECT_EQ(validation_errors(file), "");
            std::string working_folder;
            EXPECT_EQ(exec_arguments(file, &working_folder), std::vector<std::string> { executable.string() });
            EXPECT_EQ(working_folder, executable.parent_path().string());
        }
    }
}

TEST_F(DesktopEntries, TheAutostartStateFollowsTheEntryAndItsSwitches)
{
    auto made = entries();
    auto const state = [&] { return made.autostart_state(); };
    ASSERT_TRUE(state());
    EXPECT_EQ(*state(), AutostartState::Missing);
    ASSERT_TRUE(made.enable_autostart(target("/opt/larkspire/larkspire")));
    EXPECT_EQ(*state(), AutostartState::Enabled);

    struct Case {
        std::string text;
        std::optional<AutostartState> state;
    };
    std::vector<Case> const cases {
        { "[Desktop Entry]\nExec=x\nHidden=true\n", AutostartState::SwitchedOff },
        { "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\n", AutostartState::SwitchedOff },
        { "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=true\nHidden=false\n", AutostartState::Enabled },
        { "[Other]\nHidden=true\n[Desktop Entry]\nExec=x\n", AutostartState::Enabled },
        { "garbage\0\x01", std::nullopt },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.text);
        std::ofstream(made.autostart_file(), std::ios::trunc) << row.text;
        auto const read = state();
        EXPECT_EQ(read.has_value(), row.state.has_value());
        if (read && row.state) {
            EXPECT_EQ(*read, *row.state);
        }
    }
    ASSERT_TRUE(made.disable_autostart());
    EXPECT_FALSE(fs::exists(made.autostart_file()));
    EXPECT_TRUE(made.disable_autostart()) << "nothing to remove is no failure";
}

TEST_F(DesktopEntries, TheUrlHandlerIsAnEntryOfItsOwnThatXdgMimeMakesTheDefault)
{
    // xdg-mime writes the default into $XDG_CONFIG_HOME/mimeapps.list and finds the entry in $XDG_DATA_HOME.
    ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (m_home / "data").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (m_home / "none").c_str(), 1);
    auto made = entries();
    auto const executable = m_home / "bin dir" / "larkspire";
    ASSERT_TRUE(made.write_shortcut(ShortcutLocation::StartMenu, target(executable)));
    auto const registered = made.register_url_scheme("larkspire", target(executable));
    ASSERT_TRUE(registered) << registered.error().message;
    EXPECT_EQ(validation_errors(made.url_handler_file()), "");
    EXPECT_EQ(exec_arguments(made.url_handler_file()), (std::vector<std::string> { executable.string(), "%u" }));
    EXPECT_TRUE(fs::exists(made.applications_folder() / "Larkspire.desktop")) << "the launcher stays";

    std::vector<std::string> const query { "query", "default", "x-scheme-handler/larkspire" };
    auto const asked = run_program("xdg-mime", query, 20s);
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(asked->output, "nl.larkspire.computerapp.desktop\n");
}

TEST_F(DesktopEntries, TheDesktopLauncherGoesWhereXdgUserDirSaysAndReplacesTheOldOne)
{
    fs::create_directories(m_home / "config");
    std::ofstream(m_home / "config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Mijn bureaublad\"\n";
    ::setenv("HOME", m_home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (m_home / "config").c_str(), 1);
    auto const desktop = m_home / "Mijn bureaublad";
    fs::create_directories(desktop);
    std::ofstream(desktop / "Larkspire.desktop") << "[Desktop Entry]\nExec=/old/larkspire\n";

    auto made = entries();
    auto const written = made.write_shortcut(ShortcutLocation::Desktop, target("/new/larkspire"));
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, desktop / "Larkspire.desktop");
    EXPECT_EQ(exec_arguments(*written), std::vector<std::string> { "/new/larkspire" });
    EXPECT_NE(fs::status(*written).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(std::distance(fs::directory_iterator(desktop), fs::directory_iterator()), 1)
        << "no temporary file is left";
}

} // namespace
} // namespace larkspire::platform::linux
