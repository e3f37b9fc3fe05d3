#include "framework/event_loop_frame.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "logs/log.h"

namespace larkspire::framework {

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";

class NoInstanceClaim final : public InstanceClaim { };

// The thread that makes it is the event-loop thread.
class WindowlessSystem final : public WindowSystem {
public:
    bool post(std::function<void()> task) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_ended)
                return false;
            m_tasks.push_back(std::move(task));
        }
        m_wake.notify_one();
        return true;
    }
    bool is_loop_thread() const override { return std::this_thread::get_id() == m_thread; }

    Result<> start(WebContent, WindowSystemEvents) override { return {}; }
    void run_loop() override
    {
        while (!m_quit) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [this] { return !m_tasks.empty(); });
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(m_mutex);
        m_ended = true;
        dropped.swap(m_tasks);
    }
    void quit_loop() override { m_quit = true; }

    Result<std::shared_ptr<WebWindow>> build_window(WindowOptions options, WebWindow*) override
    {
        return failure(fmt::format("build the window {}", options.label), "this frame shows no windows");
    }
    Result<std::vector<Monitor>> monitors() override
    {
        return failure("list the monitors", "this frame has no display");
    }
    void show_message_dialog(MessageDialog const& dialog) override
    {
        LOG_WARNING(log_target, "No dialog shown, this frame has no display: {}", dialog.text);
    }
    Result<> open_url(std::string const&) override { return failure("open the URL", "this frame has no display"); }
    Result<> open_in_text_editor(std::filesystem::path const&) override
    {
        return failure("open the file", "this frame has no display");
    }
    Result<InstanceOutcome> claim_instance(
        std::filesystem::path const&, SecondStart const&, std::function<void(SecondStart)>) override
    {
        return std::unique_ptr<InstanceClaim>(std::make_unique<NoInstanceClaim>());
    }

private:
    std::thread::id const m_thread = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_tasks; // Under m_mutex.
    bool m_ended = false;                      // Under m_mutex.
    bool m_quit = false;                       // Event-loop thread only.
};

} // namespace

EventLoopFrame::EventLoopFrame()
    : WebFrame(std::make_unique<WindowlessSystem>(), {})
{
}

} // namespace larkspire::framework
