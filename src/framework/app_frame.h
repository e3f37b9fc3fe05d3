// The application frame as the application sees it: a builder that takes plug-ins, managed state and handlers,
// then runs the event loop on the main thread. The frame owns the application handle that it hands to every
// handler, its web-view windows, the events between the agent and its pages, and the plug-ins' services (deep
// links, opener, dialogs). A frame without windows (EventLoopFrame) refuses the window operations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "framework/context.h"
#include "framework/menu.h"
#include "framework/plugin.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace larkspire::framework {

// The exit code with which an exit request asks the frame to start the program again after the exit.
inline constexpr int restart_exit_code = 2147483647;

// A command of a web page. `reply` is called exactly once, from any thread: with the JSON answer (objects keep
// their members' order) or with the text of a rejection.
struct Invoke {
    std::string command = {};
    nlohmann::json arguments; // An object; empty when the page passed none.
    std::string window_label = {};
    std::function<void(std::expected<nlohmann::ordered_json, std::string>)> reply = {};
};

enum class DialogKind { Info, Warning, Error };
struct MessageDialog {
    std::string title = {};
    std::string text = {};
    DialogKind kind = DialogKind::Info;
    // The buttons' labels, the first being the dialog's OK button and the second its Cancel button; none: one
    // "OK" button.
    std::vector<std::string> buttons = {};
    // Runs on the event-loop thread with whether the first button was pressed (false when the dialog was closed).
    std::function<void(bool first_button)> on_answer = {};
};

// An application event for the agent's own listeners; runs on the event-loop thread.
using EventHandler = std::function<void(nlohmann::json const& payload)>;
using ListenerId = std::uint64_t;

// Run events. ExitRequested without a code comes from the frame itself (the last window was closed); with a code
// from request_exit. The handler may prevent the exit. Exit comes once, when the event loop is about to end; after
// a termination signal it names the signal ("SIGTERM").
struct ExitRequested {
    std::optional<int> code = {};
    bool prevented = false;
    void prevent_exit() { prevented = true; }
};
struct Exit {
    std::string signal = {};
};
using RunEvent = std::variant<ExitRequested, Exit>;

// Handlers run on the main thread, never at the same time.
using SetupHandler = std::function<Result<>(AppHandle const&)>;
using InvokeHandler = std::function<void(AppHandle const&, Invoke)>;
using MenuEventHandler = std::function<void(AppHandle const&, std::string const& item_id)>;
using RunEventHandler = std::function<void(AppHandle const&, RunEvent&)>;

class AppFrame {
public:
    virtual ~AppFrame() = default;

    // The application of this frame; copies may go to any thread.
    virtual AppHandle const& app() const = 0;

    template <typename T, typename... Arguments> bool manage(Arguments&&... arguments)
    {
        return app().manage<T>(std::forward<Arguments>(arguments)...);
    }

    // Building, on the main thread before build().
    virtual void register_plugin(Plugin) = 0;
    // Runs once when the event loop starts, before it handles any event; an error stops the application.
    virtual void set_setup(SetupHandler) = 0;
    virtual void set_invoke_handler(InvokeHandler) = 0;
    virtual void set_menu_event_handler(MenuEventHandler) = 0;
    // Builds the application from what was registered and the context, initialising the plug-ins in their order.
    virtual Result<> build(Context) = 0;

    // Runs the event loop on the calling thread, the main thread, until it ends; gives the process's exit code.
    virtual int run(RunEventHandler) = 0;
    // Called once the application has shut down after run: lets the single-instance claim go and, after an exit
    // with restart_exit_code, starts the new copy, which so finds the old one gone.
    virtual void finish(int /*exit_code*/) { }
    // Event-loop thread: lets the single-instance claim go now, so that a program started next may claim it; later
    // starts of this program then no longer reach this one.
    virtual void release_instance() { }

    // Any thread may call these.
    // Asks to end the application with `code`; the run-event handler may prevent it.
    virtual void request_exit(int code) = 0;
    // Runs `task` on the event-loop thread, after the events before it.
    virtual void post(std::function<void()> task) = 0;

    // Windows. Any thread may call these; build_window waits for the event loop (at once on its thread).
    virtual Result<std::shared_ptr<WebWindow>> build_window(WindowOptions options)
    {
        return failure(fmt::format("build the window {}", options.label), "this frame shows no windows");
    }
    // The open window with that label; nullptr when there is none.
    virtual std::shared_ptr<WebWindow> find_window(std::string_view /*label*/) { return nullptr; }
    virtual std::vector<std::shared_ptr<WebWindow>> windows() { return {}; }
    virtual Result<std::vector<Monitor>> monitors()
    {
        return failure("list the monitors", "this frame has no display");
    }

    // Events. emit sends the event to every window that shows a page of the app and to the listeners of its name;
    // listeners run on the event-loop thread, in the order they were added.
    virtual ListenerId listen(std::string /*event*/, EventHandler) { return 0; }
    virtual void unlisten(ListenerId) { }
    virtual void emit(std::string /*event*/, nlohmann::json /*payload*/) { }

    // Plug-ins' services, for the plug-ins that were registered.
    // The deep link this process was started with, or the last one a second start brought.
    virtual std::optional<std::string> current_deep_link() const { return std::nullopt; }
    // Opens an http or https URL in the user's browser.
    virtual Result<> open_url(std::string_view /*url*/) { return failure("open the URL", "this frame has no opener"); }
    // Opens a local file in the user's text editor, whatever the file's own type, without waiting for the editor.
    virtual Result<> open_in_text_editor(std::filesystem::path const& /*file*/)
    {
        return failure("open the file in the text editor", "this frame has no opener");
    }
    // Opens a local file or folder with the desktop's default program for it, without waiting for the program.
    virtual Result<> open_path(std::filesystem::path const& /*path*/)
    {
        return failure("open the path", "this frame has no opener");
    }
    // The tray icon: added once per identifier; the one with that identifier, or nullptr.
    virtual Result<> add_tray_icon(TrayIconOptions) { return failure("add the tray icon", "this frame has no tray"); }
    virtual std::shared_ptr<TrayIcon> tray_icon(std::string_view /*id*/) { return nullptr; }
    // Shows the dialog and returns without waiting for the user.
    virtual Result<> show_message_dialog(MessageDialog)
    {
        return failure("show the dialog", "this frame shows no windows");
    }
    // Main thread, in place of run() when the application can't start: shows the dialog and runs the event loop
    // until the user has closed it. False when this frame can show no dialog (nothing was shown).
    virtual bool show_dialog_and_wait(MessageDialog) { return false; }
};

// The frame that runs `app`'s event loop; borrowed, and nullptr before the frame exists, after it is gone and once
// the application has ended. Any thread may ask.
AppFrame* frame_of(AppHandle const& app);
// Makes `frame` the one that frame_of(app) gives (nullptr: none). The frame sets it when it is made and clears it
// when it goes; nothing changes once the application has ended.
void set_frame_of(AppHandle const& app, AppFrame* frame);

} // namespace larkspire::framework
