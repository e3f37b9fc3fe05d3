// What the sign-in and the token's life need of the main window (the web-view window "main"): which of the
// program's screens it shows, putting one there, loading the backend's verification page, opening the actions
// page and forgetting the backend's cookies. The window layer implements it over the real window.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/screen.h"
#include "base/result.h"

namespace larkspire::auth {

// Every operation may be called from any thread, the event loop's included; those that must wait for the
// event loop hand their work to it and wait there for the answer (at once on its own thread). None of them is
// called while a lock of AuthState is held.
class MainWindowPort {
public:
    virtual ~MainWindowPort() = default;

    // Puts the screen into the main window (windows::show_screen). Failures are the window's to log.
    virtual void show_screen(Screen) = 0;

    // Whether the main window shows that screen now (windows::shows_screen); false without a main window, when
    // its address can't be read, or while it shows a backend page.
    virtual bool shows_screen(Screen) = 0;

    // Navigates the main window to an address of the backend (the verification page of a sign-in). Fails with
    // "No main window" when there is none, or with the navigation's error.
    virtual Result<> load_backend_page(std::string const& url) = 0;

    // Opens the actions page with the current token's cookies (windows::open_actions_page), completing when it
    // is shown or has failed. Its failures go to the error screen (auth::handle_error) by the window layer.
    virtual boost::asio::awaitable<void> open_actions_page() = 0;

    // Deletes every cookie of the backend in the main web view (windows::delete_backend_cookies) in the
    // background and returns at once: listing the cookies waits for the event loop, where the log-out runs.
    // Logs its own failures.
    virtual void delete_backend_cookies() = 0;
};

} // namespace larkspire::auth
