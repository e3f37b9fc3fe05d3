// framework::WebWindow on GTK 3 and WebKitGTK 4.1: a GtkWindow holding one WebKitWebView of the frame's shared
// ephemeral web context. The app's page script is injected into the app's own pages only; the script message
// channel answers calls with script-message-with-reply.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "framework/window.h"
#include "framework/window_system.h"
#include "platform/linux/gtk_event_loop.h"

// The GObject types, declared as their C headers do.
struct _WebKitWebContext;
struct _WebKitDownload;

namespace larkspire::platform::linux {

// What every window of the frame shares; owned by the window system.
struct WebViewEnvironment {
    std::shared_ptr<GtkEventLoop> loop;
    _WebKitWebContext* context = nullptr;
    std::string bridge_script;
    framework::WindowSystemEvents events;
    std::chrono::milliseconds call_deadline { 10000 };
};

class WebKitWebWindow final : public framework::WebWindow, public std::enable_shared_from_this<WebKitWebWindow> {
public:
    // Event-loop thread. `owner`: a window of this environment, or nullptr.
    static Result<std::shared_ptr<WebKitWebWindow>> create(
        std::shared_ptr<WebViewEnvironment const>, framework::WindowOptions, framework::WebWindow* owner);
    ~WebKitWebWindow() override;

    // Event-loop thread: a download that this window's web view started.
    void on_download_started(_WebKitDownload*);

    std::string const& label() const override { return m_label; }
    Result<> show() override;
    Result<> hide() override;
    Result<> focus() override;
    Result<> unminimize() override;
    Result<> maximize() override;
    Result<> center() override;
    Result<> close() override;
    Result<> set_title(std::string title) override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<framework::PhysicalPosition> outer_position() override;
    Result<framework::PhysicalSize> inner_size() override;
    Result<framework::PhysicalSize> outer_size() override;
    Result<double> scale_factor() override;
    Result<> set_outer_position(framework::PhysicalPosition) override;
    Result<> set_inner_size(framework::LogicalSize) override;
    Result<> set_page_zoom(double factor) override;
    Result<std::string> url() override;
    Result<> navigate(std::string url) override;
    Result<> reload() override;
    Result<> emit(std::string_view event, nlohmann::json const& payload) override;
    Result<std::vector<framework::Cookie>> cookies(std::string url) override;
    Result<> set_cookie(framework::Cookie) override;
    Result<> delete_cookie(framework::Cookie) override;
    Result<> disable_browser_shortcuts() override;
    Result<std::uint64_t> native_id() override;
    Result<> set_menu(framework::Menu) override;
    Result<> set_event_handler(framework::WindowEventHandler) override;

    struct Native; // Event-loop thread only; the GTK side of the window.

private:
    WebKitWebWindow(std::shared_ptr<WebViewEnvironment const>, std::string label);

    // Runs `work` with the live window on the event-loop thread (see framework::EventLoop::call).
    template <typename T> Result<T> with_window(std::string_view action, std::function<Result<T>(Native&)> work);
    // Adds the cookie, or deletes it when `add` is false.
    Result<> change_cookie(framework::Cookie const&, bool add);

    std::shared_ptr<WebViewEnvironment const> m_environment;
    std::string const m_label;
    std::unique_ptr<Native> m_native;
};

} // namespace larkspire::platform::linux
