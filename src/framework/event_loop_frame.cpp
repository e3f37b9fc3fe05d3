#include "framework/event_loop_frame.h"

#include "logs/log.h"
#include "platform/termination_signals.h"

namespace larkspire::framework {

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";
constexpr int failed_start_exit_code = 101;

} // namespace

EventLoopFrame::EventLoopFrame()
{
    m_app.set_frame(this);
}

EventLoopFrame::~EventLoopFrame()
{
    m_app.set_frame(nullptr);
}

void EventLoopFrame::register_plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
}

void EventLoopFrame::set_setup(SetupHandler setup)
{
    m_setup = std::move(setup);
}

void EventLoopFrame::set_invoke_handler(InvokeHandler handler)
{
    m_on_invoke = std::move(handler);
}

void EventLoopFrame::set_menu_event_handler(MenuEventHandler handler)
{
    m_on_menu_event = std::move(handler);
}

Result<> EventLoopFrame::build(Context context)
{
    if (m_context)
        return failure("build the application", "it is built already");
    m_context = std::move(context);
    return {};
}

int EventLoopFrame::run(RunEventHandler on_run_event)
{
    if (!m_context) {
        LOG_ERROR(log_target, "The event loop can't run: the application was not built");
        return failed_start_exit_code;
    }
    m_on_run_event = std::move(on_run_event);

    auto signals = platform::watch_termination_signals([this] { post([this] { end_loop(0); }); });
    if (!signals)
        LOG_WARNING(log_target, "The termination signals end the process at once: {}", signals.error().message);

    if (m_setup) {
        if (auto set_up = m_setup(m_app); !set_up) {
            LOG_ERROR(log_target, "The set-up of the application failed: {}", set_up.error().message);
            return failed_start_exit_code;
        }
    }

    while (!m_exit_code) {
        std::function<void()> task;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_tasks.empty(); });
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
    return *m_exit_code;
}

void EventLoopFrame::request_exit(int code)
{
    post([this, code] {
        RunEvent event = ExitRequested { .code = code };
        if (m_on_run_event)
            m_on_run_event(m_app, event);
        if (!std::get<ExitRequested>(event).prevented)
            end_loop(code);
    });
}

void EventLoopFrame::post(std::function<void()> task)
{
    {
        std::lock_guard lock(m_mutex);
        m_tasks.push_back(std::move(task));
    }
    m_wake.notify_one();
}

void EventLoopFrame::end_loop(int code)
{
    if (m_exit_code)
        return;
    RunEvent event = Exit {};
    if (m_on_run_event)
        m_on_run_event(m_app, event);
    m_exit_code = code;
}

} // namespace larkspire::framework
