// A frame without windows: an event loop of posted tasks on the main thread. It ends on request_exit (unless the
// run-event handler prevents it) and on the system's termination signals, which reach the handler as an Exit
// without an earlier request and end the process with code 0.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "framework/app_frame.h"

namespace larkspire::framework {

// FIXME: the plug-ins are kept but do nothing yet, and the restart code ends the process like any other code; the
// frame with web-view windows, tray and menus gives them their behaviour.
class EventLoopFrame final : public AppFrame {
public:
    EventLoopFrame();
    ~EventLoopFrame() override;
    EventLoopFrame(EventLoopFrame const&) = delete;
    EventLoopFrame& operator=(EventLoopFrame const&) = delete;

    AppHandle const& app() const override { return m_app; }
    void register_plugin(Plugin) override;
    void set_setup(SetupHandler) override;
    void set_invoke_handler(InvokeHandler) override;
    void set_menu_event_handler(MenuEventHandler) override;
    Result<> build(Context) override;
    int run(RunEventHandler) override;
    void request_exit(int code) override;
    void post(std::function<void()> task) override;

private:
    // Event-loop thread only.
    void end_loop(int code);

    AppHandle m_app;
    std::vector<Plugin> m_plugins;
    SetupHandler m_setup;
    InvokeHandler m_on_invoke;
    MenuEventHandler m_on_menu_event;
    RunEventHandler m_on_run_event;
    std::optional<Context> m_context;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks; // Under m_mutex.
    std::optional<int> m_exit_code;            // Event-loop thread only.
};

} // namespace larkspire::framework
