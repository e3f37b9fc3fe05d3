// The tray menu and the main window's menu, rebuilt from scratch by whoever changes what they show, the one handler
// of their items, the About text and the tray icon's click rule. Log lines go under larkspire_app_lib::menu.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "framework/menu.h"
#include "framework/tray.h"
#include "settings/settings.h"

namespace larkspire::app {

inline constexpr std::string_view tray_icon_id = "main";

// What the menus show, read at each rebuild.
struct MenuInputs {
    bool main_window_visible = false;
    bool connected = false;
    bool update_offered = false;
    bool signed_in = false;
    bool start_at_login = false;
    settings::ProgressPlacement placement = settings::ProgressPlacement::TopRight;
};

framework::Menu tray_menu(MenuInputs const&);
framework::Menu window_menu(MenuInputs const&);

// The About text: version and platform, computer, user, organisation, signed in, connection, support address.
std::string about_text(std::string_view version, std::optional<settings::Identity> const&, bool logged_in,
    bool connected, std::string_view support_email);

// Start at login as the menu sees it (AgentStartAtLogin, start_at_login.h).
class StartAtLogin {
public:
    virtual ~StartAtLogin() = default;
    virtual bool is_turned_off_in_task_manager() = 0;
    // Makes the login entry follow the setting.
    virtual void apply_setting() = 0;
    // Asks the start-at-login plug-in to switch the entry on.
    virtual Result<> enable() = 0;
};

// The rule of the check mark: the setting is on and nothing outside switched the entry off.
bool start_at_login_enabled(settings::SettingsStore&, StartAtLogin&);
// The item autostart: the opposite of what the check mark showed, stored and carried out.
void toggle_start_at_login(settings::SettingsStore&, StartAtLogin&);
// The five progress items' placements; none for any other identifier.
std::optional<settings::ProgressPlacement> placement_of_item(std::string_view item_id);
std::string_view placement_name(settings::ProgressPlacement);

// What a menu item starts that is not the menus' own, so that the handler's rules can be tried with fakes. The
// agent's own (agent_menu_actions) reach the parts of the application.
struct MenuActions {
    std::function<bool()> is_execution_running;
    // Starts an unnamed thread with the body and doesn't wait for it.
    std::function<void(std::function<void()>)> spawn;
    std::function<void()> pair_browsers;
};
// The pair_browsers rule: nothing while an execution runs, else the pairing on a thread of its own.
void pair_browsers_from_menu(MenuActions const&);

void update_menu(AppHandle const&);
void on_menu_event(AppHandle const&, std::string const& item_id);
void on_tray_icon_event(AppHandle const&, framework::TrayIconEvent const&);
// Whether the tray event opens the main window: a left click on release, or a left double click.
bool opens_main_window(framework::TrayIconEvent const&);
// The About dialog's answer: with its first button ("Kopiëren") the text goes to the clipboard.
void on_about_button(AppHandle const&, bool first_button, std::string const& about);
void open_files_dir(AppHandle const&);

} // namespace larkspire::app
