// The application frame with web-view windows, over a window system (window_system.h): plug-ins in their order,
// the handlers, the run events and the exit, the windows by label, the command bridge with its rules, events
// between the agent and its pages, second starts and deep links.
//
// Exit: request_exit(code) asks the run-event handler (ExitRequested with the code); closing the last window asks
// it too (ExitRequested without a code, which exits with 0 unless prevented). An exit that goes ahead destroys the
// windows, sends Exit, and ends the loop; the termination signals (SIGTERM, SIGINT) go straight to that end with
// code 0. After the restart code the frame starts this executable again with the same arguments, once it has let
// go of the single-instance claim.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_frame.h"
#include "framework/window_system.h"

namespace larkspire::framework {

struct FrameOptions {
    std::vector<std::string> arguments; // This process's command line, program path first.
    std::string working_folder;
    std::filesystem::path app_data_folder; // Holds the single-instance socket.
    // How long a thread waits for the event loop's answer to a window operation.
    std::chrono::milliseconds call_deadline = std::chrono::seconds(10);
};

class WebFrame : public AppFrame {
public:
    WebFrame(std::unique_ptr<WindowSystem>, FrameOptions);
    ~WebFrame() override;
    WebFrame(WebFrame const&) = delete;
    WebFrame& operator=(WebFrame const&) = delete;

    AppHandle const& app() const override { return m_app; }
    void register_plugin(Plugin) override;
    void set_setup(SetupHandler) override;
    void set_invoke_handler(InvokeHandler) override;
    void set_menu_event_handler(MenuEventHandler) override;
    // A second start hands its command line to the running agent here; its run() then gives 0 at once.
    Result<> build(Context) override;
    int run(RunEventHandler) override;
    void finish(int exit_code) override;
    void release_instance() override;
    void request_exit(int code) override;
    void post(std::function<void()> task) override;

    Result<std::shared_ptr<WebWindow>> build_window(WindowOptions) override;
    std::shared_ptr<WebWindow> find_window(std::string_view label) override;
    std::vector<std::shared_ptr<WebWindow>> windows() override;
    Result<std::vector<Monitor>> monitors() override;

    ListenerId listen(std::string event, EventHandler) override;
    void unlisten(ListenerId) override;
    void emit(std::string event, nlohmann::json payload) override;

    std::optional<std::string> current_deep_link() const override;
    Result<> open_url(std::string_view url) override;
    Result<> open_in_text_editor(std::filesystem::path const& file) override;
    Result<> show_message_dialog(MessageDialog) override;
    bool show_dialog_and_wait(MessageDialog) override;
    Result<> open_path(std::filesystem::path const& path) override;
    Result<> add_tray_icon(TrayIconOptions) override;
    std::shared_ptr<TrayIcon> tray_icon(std::string_view id) override;

private:
    struct Listener {
        ListenerId id;
        std::string event;
        EventHandler handler;
    };

    // Event-loop thread only.
    Result<std::shared_ptr<WebWindow>> build_window_on_loop(WindowOptions);
    void on_page_message(WebWindow&, PageMessage);
    void on_window_destroyed(std::string const& label);
    void on_second_start(SecondStart);
    void ask_to_exit(std::optional<int> code);
    void end_loop(int code, std::string signal = {});
    void close_windows();
    void deliver(std::string const& event, nlohmann::json const& payload);
    void restart();

    std::shared_ptr<WindowSystem> m_system; // Shared only with late replies to pages, which let go at once.
    FrameOptions m_options;
    AppHandle m_app;
    std::vector<Plugin> m_plugins;
    SetupHandler m_setup;
    InvokeHandler m_on_invoke;
    MenuEventHandler m_on_menu_event;
    RunEventHandler m_on_run_event;
    std::optional<Context> m_context;

    // Set by build from the registered plug-ins.
    SecondStartCallback m_on_second_start;
    std::unique_ptr<InstanceClaim> m_instance;
    bool m_handed_over = false;
    std::optional<std::vector<std::string>> m_deep_link_schemes;
    bool m_opener = false;
    bool m_dialogs = false;

    mutable std::mutex m_deep_link_mutex;
    std::optional<std::string> m_deep_link; // Under m_deep_link_mutex.

    std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<WebWindow>, std::less<>> m_windows; // Under m_windows_mutex.

    std::mutex m_trays_mutex;
    std::map<std::string, std::shared_ptr<TrayIcon>, std::less<>> m_trays; // Under m_trays_mutex.

    std::mutex m_listeners_mutex;
    std::vector<Listener> m_listeners; // Under m_listeners_mutex.
    ListenerId m_next_listener = 1;    // Under m_listeners_mutex.

    // Event-loop thread only.
    bool m_exiting = false;
    std::optional<int> m_exit_code;
};

} // namespace larkspire::framework
