// What the execution thread "rpa" asks of the rest of the application: the executions through one
// ExecutionRunner; the main window, the window cover, and stand-ins for the parts not built yet (the progress
// windows outside an execution, the update offer, the log upload, the update install).
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/app_handle.h"
#include "base/json.h"
#include "http/trace.h"
#include "rpa/engine/execution.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::platform {
class Clipboard;
class Input;
} // namespace larkspire::platform

namespace larkspire::rpa::desktop {
class Windows;
class WindowCover;
} // namespace larkspire::rpa::desktop

namespace larkspire::rpa::input_filter {
class InputFilter;
} // namespace larkspire::rpa::input_filter

namespace larkspire::app {

// The desktop that the executions drive: the screen they capture, the window queries and the process's one window
// cover over them. Without a display the windows and the cover are null, and the screen fails every capture.
struct ExecutionDesktop {
    std::shared_ptr<platform::Screen> screen;
    std::shared_ptr<platform::Input> input;         // The keyboard and mouse; null without a display.
    std::shared_ptr<platform::Clipboard> clipboard; // Null without a display.
    // Holds the user's input back during executions and pauses them on it.
    std::shared_ptr<rpa::input_filter::InputFilter> input_filter;
    std::shared_ptr<rpa::desktop::Windows> windows;
    std::shared_ptr<rpa::desktop::WindowCover> cover;
    // The X server is XWayland: the executions would act on a desktop they can't see, so none runs.
    bool wayland_session = false;
};

// What every execution of a Wayland session ends with at once.
inline constexpr char wayland_session_error[]
    = "Executions can't run in a Wayland session: log in to an X11 session (\"GNOME on Xorg\" on the login screen)";

// Opens the X11 display for the screen, the input and the windows, each on a connection of its own; logs at error
// level when the display is XWayland.
ExecutionDesktop open_execution_desktop();

class AppRpaServices final : public rpa::RpaServices {
public:
    // `progress`: the progress windows that an idle thread closes; may be null.
    AppRpaServices(
        std::shared_ptr<rpa::desktop::WindowCover> cover, std::shared_ptr<rpa::ProgressWindowSystem> progress = {});

    void restore_windows(AppHandle const&, std::string_view reason) override;
    void close_progress_windows(AppHandle const&) override;
    void show_main_window(AppHandle const&) override;
    bool is_main_window_visible(AppHandle const&) override;
    void show_offer_window(AppHandle const&) override;
    void upload_logs_now(AppHandle const&, std::chrono::seconds limit) override;
    void install_update(AppHandle const&, rpa::InstallTrigger) override;

private:
    std::shared_ptr<rpa::desktop::WindowCover> m_cover; // Null without a display.
    std::shared_ptr<rpa::ProgressWindowSystem> m_progress;
};

// The execution thread of this application: executions in the agent's environment, with the user's sign-in, the
// progress windows' corner from the settings store (which must outlive them) and the desktop; their temporary
// files below `app_data_folder`.
rpa::RpaThreadOptions rpa_thread_options(
    AppHandle const&, settings::SettingsStore&, ExecutionDesktop const&, std::filesystem::path app_data_folder);

} // namespace larkspire::app
