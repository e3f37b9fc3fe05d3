#include "base/thread.h"

#include <pthread.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace larkspire {

namespace {

thread_local std::string t_thread_name;

// Decided once, on whatever thread first asks: the process's main thread has tid == pid.
bool is_main_thread()
{
    return ::syscall(SYS_gettid) == ::getpid();
}

} // namespace

struct NamedThread::State {
    std::string name;
    Body body;
    std::stop_source stop;
    pthread_t handle {};
    bool joinable = false;
};

void* NamedThread::entry(void* argument) noexcept
{
    auto* state = static_cast<State*>(argument);
    set_current_thread_name(state->name);
    state->body(state->stop.get_token());
    return nullptr;
}

Result<NamedThread> NamedThread::start(std::string name, Body body, ThreadOptions options)
{
    NamedThread thread;
    thread.m_state = std::make_unique<State>();
    thread.m_state->name = std::move(name);
    thread.m_state->body = std::move(body);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (options.stack_size != 0) {
        if (int code = pthread_attr_setstacksize(&attributes, options.stack_size); code != 0) {
            pthread_attr_destroy(&attributes);
            return errno_failure(fmt::format("set the stack size of thread '{}'", thread.m_state->name), code);
        }
    }
    int code = pthread_create(&thread.m_state->handle, &attributes, entry, thread.m_state.get());
    pthread_attr_destroy(&attributes);
    if (code != 0)
        return errno_failure(fmt::format("start thread '{}'", thread.m_state->name), code);
    thread.m_state->joinable = true;
    return thread;
}

NamedThread::NamedThread() = default;
NamedThread::NamedThread(NamedThread&&) noexcept = default;

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept
{
    if (this != &other) {
        if (joinable()) {
            request_stop();
            join();
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

NamedThread::~NamedThread()
{
    if (joinable()) {
        request_stop();
        join();
    }
}

bool NamedThread::joinable() const
{
    return m_state && m_state->joinable;
}

void NamedThread::request_stop()
{
    if (m_state)
        m_state->stop.request_stop();
}

void NamedThread::join()
{
    if (!joinable())
        return;
    pthread_join(m_state->handle, nullptr);
    m_state->joinable = false;
}

std::stop_source NamedThread::stop_source() const
{
    return m_state ? m_state->stop : std::stop_source(std::nostopstate);
}

std::string const& NamedThread::name() const
{
    static std::string const none;
    return m_state ? m_state->name : none;
}

std::string_view current_thread_name()
{
    if (!t_thread_name.empty())
        return t_thread_name;
    if (is_main_thread())
        return "main";
    return {};
}

void set_current_thread_name(std::string name)
{
    t_thread_name = std::move(name);
    if (!t_thread_name.empty()) {
        // The kernel keeps at most 15 bytes and a terminating zero; cut on a byte boundary is fine for it.
        std::string os_name = t_thread_name.substr(0, 15);
        pthread_setname_np(pthread_self(), os_name.c_str());
    }
}

Result<> start_detached_thread(std::function<void()> body)
{
    try {
        std::thread(std::move(body)).detach();
    } catch (std::system_error const& error) {
        return error_text(error.what());
    }
    return {};
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void BriefMutex::lock()
{
    for (int spin = 0; spin < 200; ++spin) {
        if (m_mutex.try_lock())
            return;
        cpu_relax();
    }
    m_mutex.lock();
}

} // namespace larkspire
