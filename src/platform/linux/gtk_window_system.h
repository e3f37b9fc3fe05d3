// framework::WindowSystem on GTK 3 and WebKitGTK 4.1 under X11. Every web view shares one ephemeral web context:
// cookies, caches and storage live in memory only and no browsing data reaches the disk. The app's pages are
// served from the binary under its own URI scheme, which is secure, CORS-enabled and display-isolated (only the
// app's own pages may show or link its pages), with the app's content security policy as a response header. TLS
// errors always fail the load.
#pragma once

#include <chrono>
#include <memory>

#include "framework/window_system.h"
#include "platform/linux/gtk_event_loop.h"

namespace larkspire::platform::linux {

struct WebViewEnvironment;

class GtkWindowSystem final : public framework::WindowSystem {
public:
    // Opens the display named by DISPLAY on the calling thread, which becomes the event-loop thread; fails when
    // there is none.
    static Result<std::unique_ptr<GtkWindowSystem>> open(std::chrono::milliseconds call_deadline);
    ~GtkWindowSystem() override;
    GtkWindowSystem(GtkWindowSystem const&) = delete;
    GtkWindowSystem& operator=(GtkWindowSystem const&) = delete;

    bool post(std::function<void()> task) override;
    bool is_loop_thread() const override;
    Result<> start(framework::WebContent, framework::WindowSystemEvents) override;
    void run_loop() override;
    void quit_loop() override;
    Result<std::shared_ptr<framework::WebWindow>> build_window(
        framework::WindowOptions, framework::WebWindow* owner) override;
    Result<std::vector<framework::Monitor>> monitors() override;
    void show_message_dialog(framework::MessageDialog const&) override;
    Result<> open_url(std::string const& url) override;
    Result<> open_in_text_editor(std::filesystem::path const& file) override;
    Result<> open_path(std::filesystem::path const& path) override;
    Result<std::shared_ptr<framework::TrayIcon>> create_tray_icon(
        framework::TrayIconOptions, std::function<void(std::string const& item_id)> on_menu_item) override;
    Result<framework::InstanceOutcome> claim_instance(std::filesystem::path const& folder,
        framework::SecondStart const& start, std::function<void(framework::SecondStart)> on_second_start) override;

private:
    explicit GtkWindowSystem(std::chrono::milliseconds call_deadline);

    std::chrono::milliseconds m_call_deadline;
    std::shared_ptr<GtkEventLoop> m_loop;
    std::shared_ptr<WebViewEnvironment> m_environment; // Set by start.
    struct Scheme;
    std::unique_ptr<Scheme> m_scheme;
};

} // namespace larkspire::platform::linux
