#include "app/rpa_services.h"

#include <utility>

#include <fmt/format.h>

#include "app/browser_pairing.h"
#include "app/cloud_mode.h"
#include "app/host_operations.h"
#include "app/progress_windows.h"
#include "app/sign_in_links.h"
#include "app/windows.h"
#include "base/build_settings.h"
#include "base/encoding.h"
#include "base/try.h"
#include "browser/bridge_pairing.h"
#include "browser/browser_operations.h"
#include "browser/localhost_bridge.h"
#include "log_upload/upload.h"
#include "logs/log.h"
#include "platform/linux/proc_cpu_times.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_desktop.h"
#include "platform/linux/x11_input.h"
#include "platform/linux/x11_input_hooks.h"
#include "platform/linux/x11_screen.h"
#include "platform/linux/x11_wayland.h"
#include "platform/process.h"
#include "rpa/api/dispatcher.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/desktop/window_ops.h"
#include "rpa/engine/context.h"
#include "rpa/engine/input_filter.h"
#include "rpa/image/image_locate_screenshots.h"
#include "rpa/media/recording.h"
#include "rpa/media/screenshot_uploads.h"
#include "updater/install.h"
#include "updater/offer.h"

namespace larkspire::app {

AppRpaServices::AppRpaServices(
    std::shared_ptr<rpa::desktop::WindowCover> cover, std::shared_ptr<rpa::ProgressWindowSystem> progress)
    : m_cover(std::move(cover))
    , m_progress(std::move(progress))
{
}

void AppRpaServices::restore_windows(AppHandle const&, std::string_view reason)
{
    if (m_cover)
        m_cover->restore(reason);
    else
        LOG_DEBUG("larkspire_app_lib::rpa", "No window cover to restore the windows ({})", reason);
}

void AppRpaServices::close_progress_windows(AppHandle const&)
{
    if (m_progress)
        m_progress->close_progress_windows();
}

void AppRpaServices::show_main_window(AppHandle const& app)
{
    windows::show_main_window(app);
}

bool AppRpaServices::is_main_window_visible(AppHandle const& app)
{
    return windows::is_main_window_visible(app);
}

void AppRpaServices::show_offer_window(AppHandle const& app)
{
    updater::offer::show_offer_window(app);
}

void AppRpaServices::upload_logs_now(AppHandle const& app, std::chrono::seconds limit)
{
    log_upload::upload_now(app, limit);
}

void AppRpaServices::install_update(AppHandle const& app, rpa::InstallTrigger trigger)
{
    updater::install::install_update(app,
        trigger == rpa::InstallTrigger::Requested ? updater::InstallTrigger::Requested
                                                  : updater::InstallTrigger::Automatic);
}

namespace {

// The display that image location and screenshots read, on a connection of its own. Without one every capture
// of an execution fails with the reason, and the rest of the agent runs on.
std::shared_ptr<platform::Screen> open_screen()
{
    auto screen = platform::linux::X11Screen::open();
    if (!screen) {
        LOG_ERROR("larkspire_app_lib::rpa", "No screen for the executions: {}", screen.error().message);
        return rpa::unavailable_screen(screen.error().message);
    }
    return std::shared_ptr<platform::Screen>(std::move(*screen));
}

// The keyboard and mouse that the desktop operations drive, on a connection of its own; its injections go into
// `ledger`, from which the input hooks tell them from the user's. None without a display: every input operation
// then fails with its reason.
std::shared_ptr<platform::Input> open_input(std::shared_ptr<platform::linux::InjectionLedger> ledger)
{
    auto input = platform::linux::X11Input::open(std::move(ledger));
    if (!input) {
        LOG_ERROR("larkspire_app_lib::rpa", "No keyboard and mouse for the executions: {}", input.error().message);
        return nullptr;
    }
    return std::shared_ptr<platform::Input>(std::move(*input));
}

// The desktop's clipboard on connections of its own; none without a display, so that the clipboard functions
// fail and the original text of an execution is not put back.
std::shared_ptr<platform::Clipboard> open_clipboard()
{
    auto clipboard = platform::linux::X11Clipboard::open();
    if (!clipboard) {
        LOG_ERROR("larkspire_app_lib::rpa", "No clipboard for the executions: {}", clipboard.error().message);
        return nullptr;
    }
    return std::shared_ptr<platform::Clipboard>(std::move(*clipboard));
}

// The window cover's check as image location makes it; rpa::upload::ScreenshotUploads, which holds this, uploads
// the screenshots itself and never asks this to.
class CoverCheck final : public rpa::image_locate::ImageLocateSeams {
public:
    rpa::api::HostResult<bool> uncover_target(rpa::RpaContext& context) override
    {
        return rpa::desktop::uncover_target(context);
    }
    void queue_screenshot(rpa::RpaContext& context, rpa::image_locate::QueuedScreenshot screenshot) override
    {
        rpa::image_locate::standing_in_seams().queue_screenshot(context, std::move(screenshot));
    }
};

// The input filter over the display's input hooks (which it keeps), seeing our injections in `ledger`. Without
// hooks the filter reports itself not installed at each execution, and only cursor movement pauses one.
std::shared_ptr<rpa::input_filter::InputFilter> open_input_filter(
    std::shared_ptr<platform::linux::InjectionLedger> ledger)
{
    struct Watch {
        explicit Watch(std::unique_ptr<platform::InputHooks> owned)
            : hooks(std::move(owned))
            , filter(hooks.get())
        {
        }
        std::unique_ptr<platform::InputHooks> hooks;
        rpa::input_filter::InputFilter filter; // After the hooks, so that it goes first.
    };
    auto hooks = platform::linux::X11InputHooks::open(std::move(ledger));
    if (!hooks)
        LOG_ERROR("larkspire_app_lib::rpa", "No input hooks for the executions: {}", hooks.error().message);
    std::unique_ptr<platform::InputHooks> owned;
    if (hooks)
        owned = std::move(*hooks);
    auto watch = std::make_shared<Watch>(std::move(owned));
    return std::shared_ptr<rpa::input_filter::InputFilter>(watch, &watch->filter);
}

} // namespace

ExecutionDesktop open_execution_desktop()
{
    // The input's injections, from which the hooks tell ours from the user's.
    auto ledger = std::make_shared<platform::linux::InjectionLedger>();
    ExecutionDesktop desktop {
        .screen = open_screen(),
        .input = open_input(ledger),
        .clipboard = open_clipboard(),
        .input_filter = open_input_filter(ledger),
        .windows = nullptr,
        .cover = nullptr,
        .wayland_session = false,
    };
    if (auto const xwayland = platform::linux::x_server_is_xwayland(); xwayland && *xwayland) {
        desktop.wayland_session = true;
        LOG_ERROR("larkspire_app_lib::rpa",
            "The X server is XWayland: this is a Wayland session, in which executions can see and control none of "
            "the desktop's windows, so none runs. Log in to an X11 session (\"GNOME on Xorg\" on the login screen) "
            "to run executions");
    }
    auto opened = platform::linux::X11Desktop::open();
    if (!opened) {
        LOG_ERROR("larkspire_app_lib::rpa", "No windows for the executions: {}", opened.error().message);
        return desktop;
    }
    desktop.windows = std::make_shared<rpa::desktop::Windows>(std::shared_ptr<platform::Desktop>(std::move(*opened)),
        desktop.input ? rpa::desktop::input_pointer(desktop.input) : rpa::desktop::unavailable_pointer());
    desktop.cover = std::make_shared<rpa::desktop::WindowCover>(
        std::make_shared<rpa::desktop::SysWindowOps>(desktop.windows, desktop.screen, platform::process_id()));
    return desktop;
}

rpa::RpaThreadOptions rpa_thread_options(AppHandle const& app, settings::SettingsStore& store,
    ExecutionDesktop const& desktop, std::filesystem::path app_data_folder)
{
    auto& record = windows::progress_record();
    auto progress = std::make_shared<windows::AppProgressWindows>(app, desktop.screen, record);
    rpa::desktop::DesktopSeams desktop_seams;
    rpa::DesktopCompanions desktop_parts;
    std::shared_ptr<rpa::image_locate::ImageLocateSeams> cover_check;
    std::function<std::string()> foreground_title;
    if (auto const windows = desktop.windows) {
        foreground_title = [windows] { return windows->foreground_title(); };
        desktop_seams = rpa::desktop::DesktopSeams {
            .uncover_target = [](rpa::RpaContext& context) -> rpa::api::HostResult<> {
                TRY(rpa::desktop::uncover_target(context));
                return {};
            },
            .expect_copy = nullptr,
            .window_api = std::make_shared<rpa::desktop::WindowOperations>(windows),
        };
        cover_check = std::make_shared<CoverCheck>();
        desktop_parts = {
            .begin_cover = [](rpa::ExecutionCover& cover,
                               settings::ProgressPlacement placement) { return cover.begin_execution(placement); },
            .take_cover_statistics = [](rpa::ExecutionCover& cover) { return cover.take_check_stats(); },
            .foreground_title = [windows] { return windows->foreground_title(); },
            .foreground_process_windows = [windows] { return windows->foreground_process_windows(); },
            .restore_after_stop
            = [cover = desktop.cover](std::uint64_t token) { cover->restore("stopped by user", token); },
            .set_clipboard_text = nullptr,
        };
    }
    // The whole virtual screen, as the execution's screen shows it (without the progress windows), uploaded.
    desktop_parts.take_error_screenshot = [](rpa::RpaContext& context) -> rpa::api::HostResult<> {
        auto area = context.screen().virtual_screen();
        if (!area)
            return rpa::api::internal_error(fmt::format("Schermafbeelding maken is mislukt: {}", area.error().message));
        TRY(rpa::image_locate::take_screenshot(context, *area, true));
        return {};
    };
    if (auto const clipboard = desktop.clipboard) {
        desktop_parts.set_clipboard_text = [clipboard](std::string const& text, bool exclude) {
            return rpa::clipboard::set_text(*clipboard, text, exclude);
        };
    }
    auto browser = std::make_shared<rpa::browser::BrowserEnvironment>();
    browser->windows = desktop.windows;
    browser->progress_text = [] {
        auto const state = windows::progress_snapshot();
        return state ? state->text : std::nullopt;
    };
    browser->set_progress_text = [](std::optional<std::string> text) { windows::set_progress_text(std::move(text)); };
    browser->extension_id = build_settings().edge_extension_id;
    // The extensions keep the bridge key that pairing gave them (as pair_key sent it) in their storage, which the
    // end of a browser session may archive: it goes masked, never readable.
    browser->archive_secrets = [] {
        std::vector<std::string> secrets;
        if (auto const bridge = native_messaging::bridge::running())
            secrets.push_back(hex_encode(bridge->key()));
        return secrets;
    };
    browser->pair_with_bridge
        = [pairing = pairing_environment(desktop)](rpa::RpaContext& context, native_messaging::IpcListener&,
              native_messaging::BrowserType type,
              std::optional<rpa::browser::BrowserWindow> const& window) -> rpa::api::HostResult<bool> {
        auto const listener = native_messaging::listener::running();
        if (!listener)
            return false;
        std::optional<rpa::desktop::WindowInfo> info;
        if (window)
            info = rpa::desktop::WindowInfo { window->title, window->process_name, window->window, window->process_id };
        rpa::browser::ExecutionAutomationContext automation(context);
        return rpa::browser::pair_with_bridge(automation, listener, type, info, pairing);
    };
    auto dispatcher
        = std::make_shared<rpa::api::ExecutionDispatcher>(host_operation_groups(windows::progress_display(record),
            std::move(desktop_seams), desktop.clipboard, std::move(foreground_title), browser));
    auto environment = rpa::agent_environment(app, execution_sign_in(app), std::move(dispatcher), &store, cloud_mode());
    // No capture of the executions, screenshots or recording, shows the progress windows.
    environment.screen = windows::leaving_out(desktop.screen, progress->left_out());
    environment.input = desktop.input;
    if (desktop.wayland_session)
        environment.refusal = wayland_session_error;
    environment.window_cover = desktop.cover;
    environment.image_locate_seams = std::make_shared<rpa::upload::ScreenshotUploads>(std::move(cover_check));
    rpa::video::RecordingEnvironment recording;
    recording.screen = environment.screen;
    recording.cpu = std::make_shared<platform::linux::ProcCpuTimes>();
    auto recorder = std::make_shared<rpa::video::Recorder>(std::move(recording));
    // The main window makes way for the desktop that the scripts drive, the progress windows show the execution,
    // the screen is recorded; the other companions come with their parts.
    environment.companions = rpa::unavailable_companions(
        {
            .hide_main_window =
                [app] {
                    windows::hide_main_window(app);
                    updater::offer::close_offer_window(app);
                },
            .close_settings_window = [app] { return windows::try_close_settings_window(app); },
            .progress_windows = progress,
            .make_execution_ui
            = [app, progress, &record, desktop](std::uint64_t token) -> std::shared_ptr<rpa::ExecutionUi> {
                std::function<void()> restore;
                if (auto const cover = desktop.cover)
                    restore = [cover, token] { cover->restore("stopped by user", token); };
                return std::make_shared<windows::AppExecutionUi>(
                    app, progress, record, std::move(restore), desktop.input_filter, desktop.windows, desktop.input);
            },
        },
        [recorder](std::string id, std::shared_ptr<rpa::ExecutionBackend> backend,
            std::shared_ptr<rpa::StopSignal> stop, std::shared_ptr<rpa::StartSignal> started) {
            return recorder->start(std::move(id), std::move(backend), std::move(stop), std::move(started));
        },
        std::move(desktop_parts), desktop.input_filter, rpa::browser::browser_companions(browser));
    return {
        .runner = std::make_shared<rpa::ExecutionRunner>(std::move(environment)),
        .services = std::make_shared<AppRpaServices>(desktop.cover, std::move(progress)),
        .app_data_folder = std::move(app_data_folder),
        .progress_snapshot = [] { return windows::progress_snapshot(); },
    };
}

} // namespace larkspire::app
