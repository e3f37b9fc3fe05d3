#include "app/menu.h"

#include <array>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "app/browser_pairing.h"
#include "app/rpa_services.h"
#include "app/shortcuts.h"
#include "app/start_at_login.h"
#include "app/view_logs.h"
#include "app/windows.h"
#include "auth/auth_state.h"
#include "auth/token_life.h"
#include "base/build_settings.h"
#include "base/thread.h"
#include "framework/app_frame.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "native_messaging/listener.h"
#include "platform/linux/xdg_folders.h"
#include "platform/platform_word.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/engine/rpa_thread.h"
#include "updater/offer.h"
#include "updater/update_state.h"
#include "ws/session.h"

namespace larkspire::app {

namespace {

constexpr char log_target[] = "larkspire_app_lib::menu";
constexpr char autostart_target[] = "larkspire_app_lib::autostart";

using framework::CheckMenuItem;
using framework::Menu;
using framework::MenuEntry;
using framework::MenuItem;
using framework::MenuSeparator;
using framework::Submenu;
using settings::ProgressPlacement;

MenuEntry item(std::string id, std::string text, std::optional<std::string> accelerator = std::nullopt)
{
    return { MenuItem { std::move(id), std::move(text), true, std::move(accelerator) } };
}

struct Corner {
    std::string_view id;
    std::string_view text;
    ProgressPlacement placement;
};
constexpr std::array corners {
    Corner { "progress_top_left", "&Linksboven", ProgressPlacement::TopLeft },
    Corner { "progress_top_right", "Rechts&boven", ProgressPlacement::TopRight },
    Corner { "progress_bottom_left", "Links&onder", ProgressPlacement::BottomLeft },
    Corner { "progress_bottom_right", "&Rechtsonder", ProgressPlacement::BottomRight },
    Corner { "progress_off", "&Uit", ProgressPlacement::Off },
};

} // namespace

Menu tray_menu(MenuInputs const& inputs)
{
    Menu menu;
    auto& entries = menu.entries;
    entries.push_back(
        inputs.main_window_visible ? item("close_window", "Sluit venster") : item("open_window", "Open venster"));
    entries.push_back({ MenuItem { "connection_status",
        inputs.connected ? "✓ Verbonden met server" : "✗ Niet verbonden met server", false, std::nullopt } });
    entries.push_back({ MenuSeparator {} });
    if (inputs.update_offered)
        entries.push_back(item("install_update", "Installeer update"));
    if (inputs.signed_in)
        entries.push_back(item("log_out", "Uitloggen"));
    entries.push_back(item("pair_browsers", "Browser koppelen"));
    entries.push_back(item("view_logs", "Bekijk logs"));
    entries.push_back(item("send_logs", "Verstuur logs"));
    entries.push_back(item("open_files_dir", "Open bestanden map"));
    entries.push_back(item("about", "Over Larkspire"));
    entries.push_back(item("quit", "Afsluiten"));
    return menu;
}

Menu window_menu(MenuInputs const& inputs)
{
    Submenu file { "&Bestand", true, {} };
    file.entries.push_back(item("about", "&Over Larkspire"));
    file.entries.push_back(item("quit", "&Afsluiten", "CmdOrCtrl+Q"));

    Submenu view { "&Weergave", true, {} };
    view.entries.push_back(item("reload", "&Herladen", "F5"));
    view.entries.push_back(inputs.main_window_visible ? item("close_window", "&Sluit venster", "CmdOrCtrl+W")
                                                      : item("open_window", "&Open venster", "CmdOrCtrl+O"));

    Submenu progress { "&Voortgang tonen", true, {} };
    for (auto const& corner : corners) {
        if (corner.placement == ProgressPlacement::Off)
            progress.entries.push_back({ MenuSeparator {} });
        progress.entries.push_back({ CheckMenuItem {
            std::string(corner.id), std::string(corner.text), true, corner.placement == inputs.placement } });
    }

    Submenu options { "&Opties", true, {} };
    if (inputs.update_offered)
        options.entries.push_back(item("install_update", "&Installeer update"));
    options.entries.push_back(item("proxy_settings", "&Proxy instellingen"));
    options.entries.push_back({ CheckMenuItem { "autostart", "Automatisch &opstarten", true, inputs.start_at_login } });
    options.entries.push_back({ std::move(progress) });
    if (inputs.signed_in)
        options.entries.push_back(item("log_out", "&Uitloggen"));
    options.entries.push_back(item("pair_browsers", "Browser &koppelen"));
    options.entries.push_back({ MenuSeparator {} });
    options.entries.push_back(item("shortcut_desktop", "Snelkoppeling op &bureaublad maken"));
    options.entries.push_back(item("shortcut_start_menu", "Snelkoppeling in &startmenu maken"));

    Submenu help { "&Help", true, {} };
    help.entries.push_back(item("view_logs", "&Bekijk logs"));
    help.entries.push_back(item("send_logs", "&Verstuur logs"));
    help.entries.push_back(item("open_files_dir", "&Open bestanden map"));

    return Menu { { { std::move(file) }, { std::move(view) }, { std::move(options) }, { std::move(help) } } };
}

std::string about_text(std::string_view version, std::optional<settings::Identity> const& identity, bool logged_in,
    bool connected, std::string_view support_email)
{
    std::string const computer
        = identity ? fmt::format("{}\n{}", identity->computer_name, identity->computer_id) : std::string("-");
    std::string const user = identity && identity->user_id
        ? fmt::format("{}\n{}", identity->user_name.value_or(""), *identity->user_id)
        : std::string("Geen gebruiker");
    std::string const organization
        = identity ? fmt::format("{} ({})", identity->organization_name, identity->organization_id) : std::string("-");
    return fmt::format("Versie: {} ({})\n\nComputer: {}\n\nGebruiker: {}\n\nOrganisatie: {}\n\nIngelogd: {}\n"
                       "Server status: {}\n\nVoor vragen: {}",
        version, platform::platform_word, computer, user, organization, logged_in ? "Ja" : "Nee",
        connected ? "Verbonden" : "Niet verbonden", support_email);
}

bool start_at_login_enabled(settings::SettingsStore& store, StartAtLogin& start)
{
    return settings::get_bool(store, settings::keys::autostart).value_or(false)
        && !start.is_turned_off_in_task_manager();
}

void toggle_start_at_login(settings::SettingsStore& store, StartAtLogin& start)
{
    bool const on = !start_at_login_enabled(store, start);
    LOG_INFO(autostart_target, "Start at login turned {}", on ? "on" : "off");
    settings::set_bool(store, settings::keys::autostart, on);
    if (on && start.is_turned_off_in_task_manager()) {
        if (auto enabled = start.enable(); !enabled)
            LOG_ERROR(autostart_target, "Failed to update the start at login: {}", enabled.error().message);
        return;
    }
    start.apply_setting();
}

std::optional<settings::ProgressPlacement> placement_of_item(std::string_view item_id)
{
    for (auto const& corner : corners) {
        if (corner.id == item_id)
            return corner.placement;
    }
    return std::nullopt;
}

std::string_view placement_name(settings::ProgressPlacement placement)
{
    switch (placement) {
    case ProgressPlacement::TopRight:
        return "TopRight";
    case ProgressPlacement::TopLeft:
        return "TopLeft";
    case ProgressPlacement::BottomRight:
        return "BottomRight";
    case ProgressPlacement::BottomLeft:
        return "BottomLeft";
    case ProgressPlacement::Off:
        return "Off";
    }
    return "Off";
}

void pair_browsers_from_menu(MenuActions const& actions)
{
    if (actions.is_execution_running()) {
        LOG_INFO("larkspire_app_lib::rpa", "Not pairing browsers, because an execution runs");
        return;
    }
    actions.spawn(actions.pair_browsers);
}

bool opens_main_window(framework::TrayIconEvent const& event)
{
    if (auto const* click = std::get_if<framework::TrayClick>(&event))
        return click->button == framework::MouseButton::Left && click->state == framework::ButtonState::Up;
    if (auto const* twice = std::get_if<framework::TrayDoubleClick>(&event))
        return twice->button == framework::MouseButton::Left;
    return false;
}

namespace {

// The settings store, once the set-up has chosen it.
settings::SettingsStore* store_of(AppHandle const& app)
{
    auto const path = app.settings_store_path();
    return path ? &settings::open_store(*path) : nullptr;
}

bool update_offered(AppHandle const& app)
{
    return updater::is_update_offered(app);
}

bool signed_in(AppHandle const& app)
{
    auto const* state = app.try_state<auth::AuthState>();
    return state != nullptr && state->is_logged_in();
}

// Starts `body` on an unnamed thread that nobody waits for.
void spawn_unnamed(std::function<void()> body)
{
    if (auto const started = start_detached_thread(std::move(body)); !started)
        LOG_ERROR(log_target, "Failed to start a thread: {}", started.error().message);
}

MenuActions agent_menu_actions(AppHandle const& app)
{
    return {
        .is_execution_running = [app] { return rpa::is_execution_running(app); },
        .spawn = spawn_unnamed,
        .pair_browsers =
            [app] {
                auto const* desktop = app.try_state<ExecutionDesktop>();
                rpa::browser::pair_browsers(native_messaging::listener::running(),
                    pairing_environment(desktop != nullptr ? *desktop : ExecutionDesktop {}));
            },
    };
}

void show_about(AppHandle const& app)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return;
    auto* store = store_of(app);
    std::optional<settings::Identity> const identity = store ? auth::read_identity(*store) : std::nullopt;
    std::string text = about_text(
        build_settings().version, identity, signed_in(app), ws::is_connected(app), build_settings().support_email);
    auto shown = frame->show_message_dialog({
        .title = fmt::format("Over {}", build_settings().product_name),
        .text = text,
        .kind = framework::DialogKind::Info,
        .buttons = { "Kopiëren", "OK" },
        .on_answer = [app, text](bool first) { on_about_button(app, first, text); },
    });
    if (!shown)
        LOG_ERROR(log_target, "Failed to show the about dialog: {}", shown.error().message);
}

void change_corner(AppHandle const& app, settings::ProgressPlacement placement)
{
    LOG_INFO(log_target, "Progress window set to {}", placement_name(placement));
    if (auto* store = store_of(app))
        settings::set_progress_placement(*store, placement);
    update_menu(app);
}

platform::linux::XdgFolders folders()
{
    return platform::linux::XdgFolders(build_settings().identifier, platform::linux::XdgEnvironment::of_process());
}

Result<> set_menus(AppHandle const& app, MenuInputs const& inputs)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return {};
    if (auto tray = frame->tray_icon(tray_icon_id))
        TRY(tray->set_menu(tray_menu(inputs)));
    if (auto main = frame->find_window(windows::main_label))
        TRY(main->set_menu(window_menu(inputs)));
    return {};
}

} // namespace

void update_menu(AppHandle const& app)
{
    MenuInputs inputs;
    inputs.main_window_visible = windows::is_main_window_visible(app);
    inputs.update_offered = update_offered(app);
    inputs.connected = ws::is_connected(app);
    inputs.signed_in = signed_in(app);
    if (auto* store = store_of(app)) {
        AgentStartAtLogin start(*store, desktop_entries());
        inputs.start_at_login = start_at_login_enabled(*store, start);
        inputs.placement = settings::progress_placement(*store);
    }
    if (auto set = set_menus(app, inputs); !set)
        LOG_ERROR(log_target, "Failed to update the menu: {}", set.error().message);
}

void on_menu_event(AppHandle const& app, std::string const& item_id)
{
    if (auto placement = placement_of_item(item_id)) {
        change_corner(app, *placement);
    } else if (item_id == "quit") {
        LOG_INFO(log_target, "Quitting from the menu");
        if (auto* frame = framework::frame_of(app))
            frame->request_exit(0);
    } else if (item_id == "about") {
        show_about(app);
    } else if (item_id == "reload") {
        windows::reload_main_window(app);
    } else if (item_id == "open_window") {
        windows::open_main_window(app);
    } else if (item_id == "close_window") {
        windows::hide_main_window(app);
    } else if (item_id == "install_update") {
        // The install may start at once, which must not run on the event loop's thread.
        spawn_unnamed([app] {
            if (updater::offer::request_install(app))
                updater::offer::show_download_notice(app);
        });
    } else if (item_id == "proxy_settings") {
        spawn_unnamed([app] { windows::open_settings_window(app); });
    } else if (item_id == "autostart") {
        if (auto* store = store_of(app)) {
            AgentStartAtLogin start(*store, desktop_entries());
            toggle_start_at_login(*store, start);
        }
        update_menu(app);
    } else if (item_id == "log_out") {
        auth::logout(app);
    } else if (item_id == "pair_browsers") {
        pair_browsers_from_menu(agent_menu_actions(app));
    } else if (item_id == "shortcut_desktop" || item_id == "shortcut_start_menu") {
        auto const location = item_id == "shortcut_desktop" ? platform::ShortcutLocation::Desktop
                                                            : platform::ShortcutLocation::StartMenu;
        LOG_INFO(log_target, "Creating shortcut in {} on {}", location_name(location), platform::platform_word);
        spawn_unnamed([app, location] { write_shortcut(app, location, desktop_entries()); });
    } else if (item_id == "view_logs") {
        view_logs(app, folders());
    } else if (item_id == "send_logs") {
        log_upload::request_upload();
    } else if (item_id == "open_files_dir") {
        open_files_dir(app);
    }
}

void on_tray_icon_event(AppHandle const& app, framework::TrayIconEvent const& event)
{
    if (opens_main_window(event))
        windows::open_main_window(app);
}

void on_about_button(AppHandle const& app, bool first_button, std::string const& about)
{
    if (!first_button)
        return;
    auto const* desktop = app.try_state<ExecutionDesktop>();
    if (desktop == nullptr || !desktop->clipboard) {
        LOG_ERROR(log_target, "Failed to copy the about text: {}", "the agent has no display");
        return;
    }
    // The application's own copy, which clipboard histories may keep.
    if (auto copied = rpa::clipboard::set_text(*desktop->clipboard, about, false); !copied)
        LOG_ERROR(log_target, "Failed to copy the about text: {}", copied.error().message);
}

void open_files_dir(AppHandle const& app)
{
    auto const opened = [&]() -> Result<> {
        auto folder = TRY(folders().create_app_data_folder());
        auto* frame = framework::frame_of(app);
        if (frame == nullptr)
            return failure("open the folder", "the application has no frame");
        return frame->open_path(folder);
    }();
    if (!opened)
        LOG_ERROR(log_target, "Failed to open files dir: {}", opened.error().message);
}

} // namespace larkspire::app
