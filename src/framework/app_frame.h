// The application frame as the application sees it: a builder that takes plug-ins, managed state and handlers,
// then runs the event loop on the main thread. The frame owns the application handle that it hands to every
// handler.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "framework/context.h"
#include "framework/plugin.h"

namespace larkspire::framework {

// The exit code with which an exit request asks the frame to start the program again after the exit.
inline constexpr int restart_exit_code = 2147483647;

// A command of a web page. `reply` is called exactly once: with the JSON answer or with the text of a rejection.
struct Invoke {
    std::string command;
    nlohmann::json arguments; // An object; empty when the page passed none.
    std::string window_label;
    std::function<void(std::expected<nlohmann::json, std::string>)> reply;
};

// Run events. ExitRequested without a code comes from the frame itself (the last window was closed); with a code
// from request_exit. The handler may prevent the exit. Exit comes once, when the event loop is about to end.
struct ExitRequested {
    std::optional<int> code;
    bool prevented = false;
    void prevent_exit() { prevented = true; }
};
struct Exit { };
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

    // Any thread may call these.
    // Asks to end the application with `code`; the run-event handler may prevent it.
    virtual void request_exit(int code) = 0;
    // Runs `task` on the event-loop thread, after the events before it.
    virtual void post(std::function<void()> task) = 0;
};

} // namespace larkspire::framework
