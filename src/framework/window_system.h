// What the frame needs of the desktop it runs on: the event loop of the main thread, web-view windows that serve
// the app's pages, monitors, message dialogs, the user's browser, and the claim of being the user's only agent.
// The frame (web_frame.h) keeps the rules that are the same on every desktop; an implementation only carries them
// out (on Linux: gtk_window_system.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "framework/app_frame.h"
#include "framework/embedded_ui.h"
#include "framework/event_loop.h"
#include "framework/single_instance.h"
#include "framework/tray.h"
#include "framework/window.h"

namespace larkspire::framework {

// A page's call as its web view received it.
struct PageMessage {
    std::string body = {}; // JSON text.
    // The URL of the document that sent it, as far as the web view knows: the page it has committed to and still
    // shows. Empty while it shows none.
    std::string url = {};
    // Event-loop thread only, at most once; a message never answered is rejected when this is dropped.
    std::function<void(std::string reply)> reply = {};
};

struct WindowSystemEvents {
    // Event-loop thread.
    std::function<void(WebWindow&, PageMessage)> on_page_message = {};
    // Event-loop thread, after the window's Destroyed event.
    std::function<void(std::string const& label)> on_window_destroyed = {};
    // Event-loop thread: an item of a window's menu bar was chosen.
    std::function<void(std::string const& item_id)> on_menu_item = {};
};

struct WebContent {
    std::span<EmbeddedFile const> pages = {};
    std::string_view bridge_script = {};
};

// While it lives, this process is the one agent of its user, and second starts reach it.
class InstanceClaim {
public:
    virtual ~InstanceClaim() = default;
};
// Another agent runs and has the command line of this start.
struct HandedOver { };
using InstanceOutcome = std::variant<std::unique_ptr<InstanceClaim>, HandedOver>;

class WindowSystem : public EventLoop {
public:
    // The thread that calls start is the event-loop thread. Once, before anything else but claim_instance.
    virtual Result<> start(WebContent, WindowSystemEvents) = 0;
    // Event-loop thread: runs the loop until quit_loop; quit_loop may come before.
    virtual void run_loop() = 0;
    virtual void quit_loop() = 0;

    // Event-loop thread. `owner`: the window to stay above, or nullptr.
    virtual Result<std::shared_ptr<WebWindow>> build_window(WindowOptions, WebWindow* owner) = 0;
    virtual Result<std::vector<Monitor>> monitors() = 0;
    // Shows the dialog and returns at once.
    virtual void show_message_dialog(MessageDialog const&) = 0;
    // Any thread. The URL has been checked: http or https.
    virtual Result<> open_url(std::string const& url) = 0;
    // Any thread. Starts the desktop's application for plain text with the file, whatever the file's own type.
    virtual Result<> open_in_text_editor(std::filesystem::path const& file) = 0;

    // Any thread. Starts the desktop's default program for the file or folder.
    virtual Result<> open_path(std::filesystem::path const&) { return failure("open the path", "not on this desktop"); }
    // Event-loop thread. `on_menu_item` gets the identifiers of the icon's chosen menu items.
    virtual Result<std::shared_ptr<TrayIcon>> create_tray_icon(
        TrayIconOptions, std::function<void(std::string const& item_id)> /*on_menu_item*/)
    {
        return failure("add the tray icon", "this desktop has no tray");
    }

    // Main thread, before start. Claims the folder's instance socket, or hands `start` to the agent that holds it.
    // `on_second_start` runs on the event-loop thread, once for each later start.
    virtual Result<InstanceOutcome> claim_instance(
        std::filesystem::path const& folder, SecondStart const& start, std::function<void(SecondStart)> on_second_start)
        = 0;
};

} // namespace larkspire::framework
