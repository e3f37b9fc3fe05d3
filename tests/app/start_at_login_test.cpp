// Start at login and the launchers as the agent carries them out, over the desktop's real entries in a folder of
// the test's own.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/shortcuts.h"
#include "app/start_at_login.h"
#include "logs/log_fixture.h"
#include "platform/linux/xdg_desktop_entries.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "support/fake_app_frame.h"
#include "support/spawned_process.h"

namespace larkspire::app {
namespace {

namespace fs = std::filesystem;

constexpr char switched_off_line[] = "Start at login is turned off in Task Manager, so it stays off";

class StartAtLoginTest : public logs::test::LogTest {
protected:
    platform::linux::XdgDesktopEntries m_entries { { .config_home = m_folder.parent_path() / "config",
        .data_home = m_folder.parent_path() / "data",
        .identifier = "nl.larkspire.computerapp",
        .launcher_name = "Larkspire" } };
    settings::SettingsStore& m_store = settings::open_store(m_folder.parent_path() / "settings.json");
};

TEST_F(StartAtLoginTest, TheEntryFollowsTheSettingUnlessTheUserSwitchedItOff)
{
    std::string const switched_off = "[Desktop Entry]\nExec=/old\nX-GNOME-Autostart-enabled=false\n";
    struct Case {
        std::string name;
        std::optional<bool> setting;
        std::optional<std::string> entry; // The file before; none: no file.
        enum { Missing, Written, Untouched } after;
        bool logged_switched_off;
    };
    std::vector<Case> const cases {
        { "first start", std::nullopt, std::nullopt, Case::Missing, false },
        { "on without an entry", true, std::nullopt, Case::Written, false },
        { "on, switched off by the user", true, switched_off, Case::Untouched, true },
        { "on over a garbage entry", true, "garbage", Case::Written, false },
        { "off with an entry", false, "[Desktop Entry]\nExec=/old\n", Case::Missing, false },
        { "off, switched off by the user", false, switched_off, Case::Untouched, false },
        { "off over a garbage entry", false, "garbage", Case::Missing, false },
    };
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_entries.autostart_file().parent_path());
        if (row.entry) {
            fs::create_directories(m_entries.autostart_file().parent_path());
            std::ofstream(m_entries.autostart_file()) << *row.entry;
        }
        if (row.setting)
            settings::set_bool(m_store, settings::keys::autostart, *row.setting);
        auto const before = messages().size();
        AgentStartAtLogin start(m_store, m_entries);
        start.apply_setting();

        auto const now = messages();
        EXPECT_EQ(std::count(now.begin() + static_cast<std::ptrdiff_t>(before), now.end(), switched_off_line),
            row.logged_switched_off ? 1 : 0);
        switch (row.after) {
        case Case::Missing:
            EXPECT_FALSE(fs::exists(m_entries.autostart_file()));
            break;
        case Case::Written:
            ASSERT_TRUE(m_entries.autostart_state());
            EXPECT_EQ(*m_entries.autostart_state(), platform::AutostartState::Enabled);
            break;
        case Case::Untouched:
            EXPECT_EQ(test::read_text_file(m_entries.autostart_file()), *row.entry);
            break;
        }
        // The menu's check mark: on, and not switched off.
        EXPECT_EQ(start_at_login_enabled(m_store, start), row.setting.value_or(false) && row.after != Case::Untouched);
    }
}

TEST_F(StartAtLoginTest, AShortcutPointsAtTheRunningAgentOrTheUserIsWarned)
{
    test::FakeAppFrame frame;
    write_shortcut(frame.app(), platform::ShortcutLocation::StartMenu, m_entries);
    ASSERT_EQ(frame.dialogs.size(), 1u);
    EXPECT_EQ(frame.dialogs[0].text, "Snelkoppeling is aangemaakt.");
    EXPECT_EQ(frame.dialogs[0].kind, framework::DialogKind::Info);
    auto const launcher = m_entries.applications_folder() / "Larkspire.desktop";
    auto const text = test::read_text_file(launcher);
    EXPECT_NE(text.find("Exec=\"" + platform::executable_path()->string() + "\"\n"), std::string::npos) << text;

    // The applications folder can't be made: a file is in its place.
    fs::remove_all(m_entries.applications_folder());
    std::ofstream(m_entries.applications_folder()) << "in the way";
    write_shortcut(frame.app(), platform::ShortcutLocation::StartMenu, m_entries);
    ASSERT_EQ(frame.dialogs.size(), 2u);
    EXPECT_EQ(frame.dialogs[1].text, "Snelkoppeling kon niet worden aangemaakt.");
    EXPECT_EQ(frame.dialogs[1].kind, framework::DialogKind::Warning);
    auto const logged = messages();
    EXPECT_TRUE(std::ranges::any_of(logged, [](std::string const& message) {
        return message.starts_with("Shortcut in StartMenu could not be created: Failed to create ");
    })) << testing::PrintToString(logged);
}

} // namespace
} // namespace larkspire::app
