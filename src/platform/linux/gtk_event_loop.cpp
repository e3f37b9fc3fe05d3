#include "platform/linux/gtk_event_loop.h"

#include <utility>

#include <glib.h>

namespace larkspire::platform::linux {

struct GtkEventLoop::Loop {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool quit = false;
    ~Loop() { g_main_loop_unref(loop); }
};

GtkEventLoop::GtkEventLoop()
    : m_thread(std::this_thread::get_id())
    , m_loop(std::make_unique<Loop>())
{
}

GtkEventLoop::~GtkEventLoop()
{
    end();
}

bool GtkEventLoop::post(std::function<void()> task)
{
    std::lock_guard lock(m_mutex);
    if (m_ended)
        return false;
    m_tasks.push_back(std::move(task));
    if (m_source == 0)
        m_source = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &GtkEventLoop::run_posted, this, nullptr);
    return true;
}

bool GtkEventLoop::is_loop_thread() const
{
    return std::this_thread::get_id() == m_thread;
}

int GtkEventLoop::run_posted(void* self)
{
    auto& loop = *static_cast<GtkEventLoop*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(loop.m_mutex);
        batch.swap(loop.m_tasks);
    }
    for (auto& task : batch)
        task();
    std::lock_guard lock(loop.m_mutex);
    if (!loop.m_tasks.empty() && !loop.m_ended)
        return G_SOURCE_CONTINUE;
    loop.m_source = 0;
    return G_SOURCE_REMOVE;
}

void GtkEventLoop::run()
{
    if (!m_loop->quit)
        g_main_loop_run(m_loop->loop);
}

void GtkEventLoop::quit()
{
    m_loop->quit = true;
    g_main_loop_quit(m_loop->loop);
}

void GtkEventLoop::end()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        dropped.swap(m_tasks);
        if (m_source != 0)
            g_source_remove(m_source);
        m_source = 0;
    }
}

} // namespace larkspire::platform::linux
