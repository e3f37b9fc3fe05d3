// The GLib main loop of the main thread as an EventLoop: work posted from any thread runs there in order, a batch
// per loop iteration at idle priority, after the window system's own events and redraws.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/event_loop.h"

namespace larkspire::platform::linux {

class GtkEventLoop final : public framework::EventLoop {
public:
    // The calling thread becomes the loop's thread.
    GtkEventLoop();
    ~GtkEventLoop() override;
    GtkEventLoop(GtkEventLoop const&) = delete;
    GtkEventLoop& operator=(GtkEventLoop const&) = delete;

    bool post(std::function<void()> task) override;
    bool is_loop_thread() const override;

    // Loop thread. Runs the GLib main loop until quit; quit before run makes run return at once.
    void run();
    void quit();
    // Drops the work not yet run (its waiters learn it at once) and refuses all later work.
    void end();

private:
    static int run_posted(void* self);

    std::thread::id const m_thread;
    struct Loop;
    std::unique_ptr<Loop> m_loop;

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks; // Under m_mutex.
    unsigned m_source = 0;                     // Under m_mutex: the idle source that runs them, 0 when none.
    bool m_ended = false;                      // Under m_mutex.
};

} // namespace larkspire::platform::linux
