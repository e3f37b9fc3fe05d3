// The tray menu and the window menu as data, the About text, and the rules of the menu handler: start at login,
// the progress corner, pairing the browsers and the tray icon's clicks.
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/fake_windows.h"
#include "app/menu.h"
#include "logs/log_fixture.h"
#include "support/temp_folder.h"

namespace larkspire::app {
namespace {

using framework::CheckMenuItem;
using framework::MenuEntry;
using framework::MenuItem;
using framework::Submenu;
using settings::ProgressPlacement;

// One line per entry: "text", "text [F5]", "text (disabled)", "[x] text", "[ ] text", "---"; a submenu's entries
// follow it as "submenu/…". Each line names its identifier first.
void render(std::vector<MenuEntry> const& entries, std::string const& prefix, std::vector<std::string>& lines)
{
    for (auto const& entry : entries) {
        if (auto const* item = std::get_if<MenuItem>(&entry.value)) {
            lines.push_back(fmt::format("{}{}: {}{}{}", prefix, item->id, item->text,
                item->accelerator ? fmt::format(" [{}]", *item->accelerator) : "", item->enabled ? "" : " (disabled)"));
        } else if (auto const* check = std::get_if<CheckMenuItem>(&entry.value)) {
            lines.push_back(fmt::format("{}{}: [{}] {}{}", prefix, check->id, check->checked ? "x" : " ", check->text,
                check->enabled ? "" : " (disabled)"));
        } else if (auto const* submenu = std::get_if<Submenu>(&entry.value)) {
            lines.push_back(fmt::format("{}{}{}", prefix, submenu->text, submenu->enabled ? "" : " (disabled)"));
            render(submenu->entries, prefix + submenu->text + "/", lines);
        } else {
            lines.push_back(prefix + "---");
        }
    }
}

std::vector<std::string> lines_of(framework::Menu const& menu)
{
    std::vector<std::string> lines;
    render(menu.entries, "", lines);
    return lines;
}

TEST(TrayMenu, FollowsTheWindowTheConnectionTheOfferAndTheSignIn)
{
    std::vector<std::string> const always { "pair_browsers: Browser koppelen", "view_logs: Bekijk logs",
        "send_logs: Verstuur logs", "open_files_dir: Open bestanden map", "about: Over Larkspire", "quit: Afsluiten" };
    auto const with = [&](std::vector<std::string> head) {
        head.insert(head.end(), always.begin(), always.end());
        return head;
    };
    struct Case {
        MenuInputs inputs;
        std::vector<std::string> lines;
    };
    for (auto const& row : std::vector<Case> {
             { {},
                 with({ "open_window: Open venster", "connection_status: ✗ Niet verbonden met server (disabled)",
                     "---" }) },
             { { .main_window_visible = true, .connected = true },
                 with({ "close_window: Sluit venster", "connection_status: ✓ Verbonden met server (disabled)",
                     "---" }) },
             { { .update_offered = true, .signed_in = true },
                 with({ "open_window: Open venster", "connection_status: ✗ Niet verbonden met server (disabled)", "---",
                     "install_update: Installeer update", "log_out: Uitloggen" }) },
             // What the tray doesn't show changes nothing in it.
             { { .main_window_visible = true,
                 .connected = true,
                 .signed_in = true,
                 .start_at_login = true,
                 .placement = ProgressPlacement::Off },
                 with({ "close_window: Sluit venster", "connection_status: ✓ Verbonden met server (disabled)", "---",
                     "log_out: Uitloggen" }) },
         }) {
        SCOPED_TRACE(row.lines.front());
        EXPECT_EQ(lines_of(tray_menu(row.inputs)), row.lines);
    }
}

TEST(WindowMenu, HasEveryItemWithItsAccessKeysAcceleratorsAndCheckMarks)
{
    EXPECT_EQ(lines_of(window_menu({})),
        (std::vector<std::string> {
            "&Bestand",
            "&Bestand/about: &Over Larkspire",
            "&Bestand/quit: &Afsluiten [CmdOrCtrl+Q]",
            "&Weergave",
            "&Weergave/reload: &Herladen [F5]",
            "&Weergave/open_window: &Open venster [CmdOrCtrl+O]",
            "&Opties",
            "&Opties/proxy_settings: &Proxy instellingen",
            "&Opties/autostart: [ ] Automatisch &opstarten",
            "&Opties/&Voortgang tonen",
            "&Opties/&Voortgang tonen/progress_top_left: [ ] &Linksboven",
            "&Opties/&Voortgang tonen/progress_top_right: [x] Rechts&boven",
            "&Opties/&Voortgang tonen/progress_bottom_left: [ ] Links&onder",
            "&Opties/&Voortgang tonen/progress_bottom_right: [ ] &Rechtsonder",
            "&Opties/&Voortgang tonen/---",
            "&Opties/&Voortgang tonen/progress_off: [ ] &Uit",
            "&Opties/pair_browsers: Browser &koppelen",
            "&Opties/---",
            "&Opties/shortcut_desktop: Snelkoppeling op &bureaublad maken",
            "&Opties/shortcut_start_menu: Snelkoppeling in &startmenu maken",
            "&Help",
            "&Help/view_logs: &Bekijk logs",
            "&Help/send_logs: &Verstuur logs",
            "&Help/open_files_dir: &Open bestanden map",
        }));

    auto const full = lines_of(window_menu({ .main_window_visible = true,
        .connected = true,
        .update_offered = true,
        .signed_in = true,
        .start_at_login = true,
        .placement = ProgressPlacement::Off }));
    auto const has = [&](std::string const& line) { return std::ranges::find(full, line) != full.end(); };
    EXPECT_TRUE(has("&Weergave/close_window: &Sluit venster [CmdOrCtrl+W]"));
    EXPECT_FALSE(has("&Weergave/open_window: &Open venster [CmdOrCtrl+O]"));
    EXPECT_TRUE(has("&Opties/install_update: &Installeer update"));
    EXPECT_TRUE(has("&Opties/log_out: &Uitloggen"));
    EXPECT_TRUE(has("&Opties/autostart: [x] Automatisch &opstarten"));
    EXPECT_TRUE(has("&Opties/&Voortgang tonen/progress_off: [x] &Uit"));
    EXPECT_TRUE(has("&Opties/&Voortgang tonen/progress_top_right: [ ] Rechts&boven"));
    // The offer comes first among the options, the log-out after the corners.
    auto const at = [&](std::string const& line) { return std::ranges::find(full, line) - full.begin(); };
    EXPECT_EQ(at("&Opties/install_update: &Installeer update") + 1, at("&Opties/proxy_settings: &Proxy instellingen"));
    EXPECT_EQ(at("&Opties/&Voortgang tonen/progress_off: [x] &Uit") + 1, at("&Opties/log_out: &Uitloggen"));
}

TEST(AboutText, ShowsTheIdentityTheSignInAndTheConnection)
{
    settings::Identity const full { "c-0042", "werkplek-12", "u-7", "Anna", "o-3", "Facturatie BV" };
    auto without_user = full;
    without_user.user_id.reset();
    auto without_name = full;
    without_name.user_name.reset();
    struct Case {
        std::optional<settings::Identity> identity;
        bool logged_in;
        bool connected;
        std::string text;
    };
    for (auto const& row : std::vector<Case> {
             { full, true, true,
                 "Versie: 2.0.8 (linux)\n\nComputer: werkplek-12\nc-0042\n\nGebruiker: Anna\nu-7\n\n"
                 "Organisatie: Facturatie BV (o-3)\n\nIngelogd: Ja\nServer status: Verbonden\n\n"
                 "Voor vragen: hulp@example.test" },
             { std::nullopt, false, false,
                 "Versie: 2.0.8 (linux)\n\nComputer: -\n\nGebruiker: Geen gebruiker\n\nOrganisatie: -\n\n"
                 "Ingelogd: Nee\nServer status: Niet verbonden\n\nVoor vragen: hulp@example.test" },
             { without_user, true, false,
                 "Versie: 2.0.8 (linux)\n\nComputer: werkplek-12\nc-0042\n\nGebruiker: Geen gebruiker\n\n"
                 "Organisatie: Facturatie BV (o-3)\n\nIngelogd: Ja\nServer status: Niet verbonden\n\n"
                 "Voor vragen: hulp@example.test" },
             { without_name, false, true,
                 "Versie: 2.0.8 (linux)\n\nComputer: werkplek-12\nc-0042\n\nGebruiker: \nu-7\n\n"
                 "Organisatie: Facturatie BV (o-3)\n\nIngelogd: Nee\nServer status: Verbonden\n\n"
                 "Voor vragen: hulp@example.test" },
         }) {
        EXPECT_EQ(about_text("2.0.8", row.identity, row.logged_in, row.connected, "hulp@example.test"), row.text);
    }
}

TEST(TrayIconEvents, OnlyALeftClickOnReleaseOrALeftDoubleClickOpensTheWindow)
{
    using framework::ButtonState;
    using framework::MouseButton;
    struct Case {
        framework::TrayIconEvent event;
        bool opens;
    };
    for (auto const& [event, opens] : std::vector<Case> {
             { framework::TrayClick { MouseButton::Left, ButtonState::Up }, true },
             { framework::TrayClick { MouseButton::Left, ButtonState::Down }, false },
             { framework::TrayClick { MouseButton::Right, ButtonState::Up }, false },
             { framework::TrayClick { MouseButton::Middle, ButtonState::Up }, false },
             { framework::TrayDoubleClick { MouseButton::Left }, true },
             { framework::TrayDoubleClick { MouseButton::Right }, false },
             { framework::TrayPointer {}, false },
         }) {
        EXPECT_EQ(opens_main_window(event), opens) << event.index();
    }
}

class FakeStartAtLogin final : public StartAtLogin {
public:
    bool is_turned_off_in_task_manager() override { return turned_off; }
    void apply_setting() override { calls.push_back("apply"); }
    Result<> enable() override
    {
        calls.push_back("enable");
        turned_off = false;
        if (enable_fails)
            return failure("enable start at login", "refused");
        return {};
    }
    bool turned_off = false;
    bool enable_fails = false;
    std::vector<std::string> calls;
};

class MenuHandlerTest : public logs::test::LogTest {
protected:
    MenuHandlerTest()
    {
        m_frame.app().set_settings_store_path(m_store_folder.path() / "settings.json");
        m_frame.tray = std::make_shared<test::FakeTrayIcon>("main");
        m_main = m_frame.add("main", "larkspire-app://localhost/index.html#/start");
    }
    settings::SettingsStore& store() { return settings::open_store(*m_frame.app().settings_store_path()); }

    test::TempFolder m_store_folder;
    test::FakeWindowFrame m_frame;
    std::shared_ptr<test::FakeWebWindow> m_main;
};

TEST_F(MenuHandlerTest, StartAtLoginSwitchedOffOutsideIsTurnedOnThroughThePlugIn)
{
    FakeStartAtLogin start;
    settings::set_bool(store(), settings::keys::autostart, true);
    start.turned_off = true;
    EXPECT_FALSE(start_at_login_enabled(store(), start));
    toggle_start_at_login(store(), start);
    EXPECT_EQ(settings::get_bool(store(), settings::keys::autostart), true);
    EXPECT_EQ(start.calls, std::vector<std::string> { "enable" });
    EXPECT_TRUE(start_at_login_enabled(store(), start));

    // On and not switched off outside: turned off, and the entry follows the setting.
    toggle_start_at_login(store(), start);
    EXPECT_EQ(settings::get_bool(store(), settings::keys::autostart), false);
    EXPECT_EQ(start.calls, (std::vector<std::string> { "enable", "apply" }));

    // A refusal of the plug-in is logged; the setting says on.
    start.turned_off = true;
    start.enable_fails = true;
    toggle_start_at_login(store(), start);
    EXPECT_EQ(settings::get_bool(store(), settings::keys::autostart), true);
    auto const logged = messages();
    EXPECT_EQ(std::ranges::count(logged, "Start at login turned on"), 2);
    EXPECT_EQ(std::ranges::count(logged, "Start at login turned off"), 1);
    EXPECT_EQ(
        std::ranges::count(logged, "Failed to update the start at login: Failed to enable start at login: refused"), 1);
}

TEST_F(MenuHandlerTest, TheCornerAlreadyCheckedIsStoredAgainAndBothMenusAreRebuilt)
{
    settings::set_progress_placement(store(), ProgressPlacement::BottomLeft);
    on_menu_event(m_frame.app(), "progress_bottom_left");
    EXPECT_EQ(settings::progress_placement(store()), ProgressPlacement::BottomLeft);
    ASSERT_TRUE(m_frame.tray->menu);
    ASSERT_TRUE(m_main->menu);
    auto const lines = lines_of(*m_main->menu);
    EXPECT_NE(std::ranges::find(lines, "&Opties/&Voortgang tonen/progress_bottom_left: [x] Links&onder"), lines.end());

    on_menu_event(m_frame.app(), "progress_top_left");
    EXPECT_EQ(settings::progress_placement(store()), ProgressPlacement::TopLeft);
    auto const logged = messages();
    EXPECT_NE(std::ranges::find(logged, "Progress window set to BottomLeft"), logged.end());
    EXPECT_NE(std::ranges::find(logged, "Progress window set to TopLeft"), logged.end());
}

TEST_F(MenuHandlerTest, AFailingTrayMenuLeavesTheWindowMenuAsItWas)
{
    m_frame.tray->fail = true;
    update_menu(m_frame.app());
    EXPECT_FALSE(m_main->menu);
    auto const logged = messages();
    EXPECT_NE(
        std::ranges::find(logged, "Failed to update the menu: Failed to set the tray menu: the fake was told to fail"),
        logged.end());

    // Without a tray icon only the window menu is rebuilt, and nothing is logged.
    m_frame.tray.reset();
    update_menu(m_frame.app());
    ASSERT_TRUE(m_main->menu);
    EXPECT_EQ(lines_of(*m_main->menu)[5], "&Weergave/open_window: &Open venster [CmdOrCtrl+O]");
}

TEST_F(MenuHandlerTest, QuitAsksForExitCodeZeroAndAboutShowsItsDialog)
{
    on_menu_event(m_frame.app(), "quit");
    EXPECT_EQ(m_frame.exit_requests, std::vector<int> { 0 });
    on_menu_event(m_frame.app(), "about");
    ASSERT_EQ(m_frame.dialogs.size(), 1u);
    EXPECT_EQ(m_frame.dialogs[0].title, "Over Larkspire");
    EXPECT_EQ(m_frame.dialogs[0].buttons, (std::vector<std::string> { "Kopiëren", "OK" }));
    EXPECT_TRUE(m_frame.dialogs[0].text.starts_with("Versie: "));
    EXPECT_NE(m_frame.dialogs[0].text.find("Ingelogd: Nee\nServer status: Niet verbonden"), std::string::npos);
    // An identifier of no action, and the connection line, do nothing.
    on_menu_event(m_frame.app(), "connection_status");
    on_menu_event(m_frame.app(), "nothing");
    EXPECT_EQ(m_frame.exit_requests.size(), 1u);
    EXPECT_EQ(m_frame.dialogs.size(), 1u);
}

TEST_F(MenuHandlerTest, PairingWaitsForNoExecutionAndTheHandlerDoesNotWaitForThePairing)
{
    std::atomic<int> spawned { 0 };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> finished;
    bool running = true;
    MenuActions actions {
        .is_execution_running = [&] { return running; },
        .spawn =
            [&](std::function<void()> body) {
                ++spawned;
                std::thread(std::move(body)).detach();
            },
        .pair_browsers =
            [&] {
                released.wait();
                finished.set_value();
            },
    };
    pair_browsers_from_menu(actions);
    EXPECT_EQ(spawned, 0);
    auto const logged = messages();
    EXPECT_NE(std::ranges::find(logged, "Not pairing browsers, because an execution runs"), logged.end());

    running = false;
    pair_browsers_from_menu(actions); // Returns while the pairing waits.
    EXPECT_EQ(spawned, 1);
    release.set_value();
    finished.get_future().wait();
}

} // namespace
} // namespace larkspire::app
