// The main window (the web-view window "main") and what everything else does with it: show, hide, open and reload
// it, put one of the program's screens in it, open the backend's actions page with the cookies that sign the web
// view in, forget the backend's cookies, and its own event handler; also the proxy settings window and the close
// of the install window. None reports an error to its caller: each logs its failures under
// larkspire_app_lib::windows.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "auth/main_window_port.h"
#include "auth/screen.h"
#include "base/app_handle.h"
#include "base/result.h"
#include "framework/window.h"

namespace larkspire {
class Runtime;
}
namespace larkspire::framework {
class AppFrame;
}

namespace larkspire::windows {

using auth::route;
using auth::Screen;

inline constexpr std::string_view main_label = "main";
inline constexpr std::string_view settings_label = "settings";

// When the main window last lost the keyboard focus; none while it has it.
std::optional<std::chrono::steady_clock::time_point> main_window_unfocused_since();
void set_main_window_unfocused_since(std::optional<std::chrono::steady_clock::time_point>);

// The window "main", or the error "No main window".
Result<std::shared_ptr<framework::WebWindow>> main_window(AppHandle const&);
bool is_main_window_visible(AppHandle const&);
void show_main_window(AppHandle const&);
void hide_main_window(AppHandle const&);
void open_main_window(AppHandle const&);
void reload_main_window(AppHandle const&);

void show_screen(AppHandle const&, Screen);
bool shows_screen(AppHandle const&, Screen);
bool shows_permissions_screen(Result<std::string> const& url);

// "{backend}/actions?version={version}&architecture=linux", the platform word.
std::string actions_page_url();
// The cookie is one of the two that open_actions_page sets, with the current values.
bool is_session_cookie(std::string_view access_token, framework::Cookie const&);
// The cookies of open_actions_page for the token.
framework::Cookie jwt_cookie(std::string access_token, std::int64_t expires);
framework::Cookie computer_app_cookie();

// Steps 1 to 11 of opening the actions page, blocking; two callers never interleave. The error goes to the error
// screen by open_actions_page. `check_pin` is the pin check of the actions page's URL.
Result<> open_actions_page_now(AppHandle const&, std::function<Result<>(std::string const& url)> const& check_pin);
// The same on the runtime's blocking pool; a failure goes to auth::handle_error.
boost::asio::awaitable<void> open_actions_page(AppHandle, Runtime&);

// Waits for the event loop: never on its thread.
void delete_backend_cookies(AppHandle const&);

void on_main_window_event(AppHandle const&, framework::WebWindow&, framework::WindowEvent&);
void open_settings_window(AppHandle const&);
// After a save of the proxy page; a failure is logged.
void close_settings_window(AppHandle const&);
// The same for the caller to log: success when no settings window is open.
Result<> try_close_settings_window(AppHandle const&);
void on_install_window_closed(AppHandle const&, framework::WebWindow&, framework::WindowEvent&);

// Saves the main window's place into the settings store (nothing before the store is chosen).
void save_main_window_geometry(AppHandle const&);
// Puts the freshly built main window where the stored place says.
void restore_main_window(AppHandle const&, framework::WebWindow&);

// The main window as the sign-in sees it. Managed state of the set-up.
class MainWindowAdapter final : public auth::MainWindowPort {
public:
    MainWindowAdapter(AppHandle const& app, Runtime& runtime);
    void show_screen(Screen) override;
    bool shows_screen(Screen) override;
    Result<> load_backend_page(std::string const& url) override;
    boost::asio::awaitable<void> open_actions_page() override;
    void delete_backend_cookies() override;

private:
    // The frame, not a handle: a handle kept in the application's own state would keep it alive forever.
    framework::AppFrame* m_frame;
    Runtime& m_runtime;
};

} // namespace larkspire::windows
