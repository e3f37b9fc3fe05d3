// The hooks of the main web view: the navigation filter that lets in only the program's own pages, "about:blank"
// and the backend's pages (the latter after the pin check, and never a step back from the backend's page to a
// program screen the program didn't ask for), downloads into the Downloads folder, and the load and crash logs.
// Log lines go to larkspire_app_lib::windows, those of the failure handlers to larkspire_app_lib::webview2.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/result.h"
#include "framework/web_view_hooks.h"

namespace larkspire::framework {
class WebWindow;
}

namespace larkspire::windows {

// LocalPageUrl and ScreenRequested. The process has one (navigation_state()); tests make their own.
class NavigationState {
public:
    // The first page of our own that the main web view went to, without its fragment; set once.
    std::optional<std::string> local_page_url() const;
    void remember_local_page(std::string_view url);
    // show_screen announces its own navigation; the filter takes the flag at every navigation.
    void request_screen() { m_screen_requested.exchange(true); }
    bool take_screen_requested() { return m_screen_requested.exchange(false); }

private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_local_page_url;
    std::atomic<bool> m_screen_requested { false };
};
NavigationState& navigation_state();

// Plain text operations on URLs as the web view reports them.
std::string without_fragment(std::string_view url);
std::string without_query(std::string_view url); // The fragment stays.
std::optional<std::string> fragment_of(std::string_view url);

// Whether the URL is served by the frame from the binary, or has the origin of LocalPageUrl.
bool is_local_page(NavigationState const&, std::string_view url);
// Scheme, host and port equal those of the backend's base address.
bool has_backend_origin(std::string_view url);

struct NavigationServices {
    NavigationState& state;
    // The URL that the window "main" shows; an error when there is none or it can't be read.
    std::function<Result<std::string>()> main_window_url;
    // The pin check of the backend origin; `done` may run at once or later on any thread.
    std::function<void(std::string url, std::function<void(Result<>)> done)> check_pin;
};

// The navigation filter. Everything but the pin check is decided on the caller's thread, so that the take of
// ScreenRequested stays in the order of the navigations; the decision of a backend page waits for the check.
void on_navigation(NavigationServices const&, std::string const& url, framework::NavigationDecision);

// The part of a suggested name after its last "/" (or "\"); "download" when that is empty, "." or "..".
std::string download_file_name(std::string_view suggested);
// The folder joined with `name`, or the first of "{stem} ({n}){.ext}" for n = 1, 2, ... that doesn't exist.
std::filesystem::path free_download_path(std::filesystem::path const& folder, std::string const& name);
// XDG_DOWNLOAD_DIR of "$XDG_CONFIG_HOME/user-dirs.dirs" (~/.config when unset), else "$HOME/Downloads";
// created when missing.
Result<std::filesystem::path> downloads_folder();

// The destinations chosen for the downloads under way, by URL.
class DownloadMemory {
public:
    void remember(std::string const& url, std::filesystem::path path);
    std::optional<std::filesystem::path> take(std::string const& url);

private:
    std::mutex m_mutex;
    std::map<std::string, std::filesystem::path> m_paths;
};

struct DownloadServices {
    DownloadMemory& memory;
    std::function<Result<std::filesystem::path>()> downloads_folder;
    // A message dialog titled with the product's name, not waited for.
    std::function<void(bool is_error, std::string text)> show_dialog;
};
std::optional<std::filesystem::path> on_download_start(DownloadServices const&, framework::DownloadRequest const&);
void on_download_end(DownloadServices const&, framework::DownloadEnd const&);

void on_page_load(framework::PageLoad const&);
void on_load_failure(framework::LoadFailure const&);
void on_web_process_end(framework::WebProcessEnd);

// The hooks above, wired to the application: the main window's URL, the pin check on the runtime's blocking
// pool (or a thread of its own before the runtime exists), the process's download memory and dialogs.
framework::WebViewHooks main_window_hooks(AppHandle const&);

// The HTTP clients' own verification of a certificate the web view refused (the system's roots plus the
// developer configuration's CA, then the pin): a developer build then accepts the backend's test certificate.
Result<> verify_backend_certificate(std::string const& pem_chain, std::string const& host);

} // namespace larkspire::windows

namespace larkspire::webview2 {

// Logs "Failed to switch off the browser shortcuts: {}" when the window refuses.
void disable_browser_shortcuts(framework::WebWindow&);

} // namespace larkspire::webview2
