// Named threads with jthread semantics (a stop token, stop and join on destruction) and a chosen stack size,
// which std::jthread cannot give. The OS name is the first 15 bytes of the name (the kernel's limit); the
// full name is what logs and panic reports show.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"

namespace larkspire {

struct ThreadOptions {
    std::size_t stack_size = 0; // Bytes; 0 keeps the system's default.
};

class NamedThread {
public:
    using Body = std::function<void(std::stop_token)>;

    NamedThread();
    // An empty name makes an unnamed thread. An exception escaping the body ends the process through
    // std::terminate, whose handler reports the thread's name.
    static Result<NamedThread> start(std::string name, Body body, ThreadOptions options = {});

    NamedThread(NamedThread&&) noexcept;
    NamedThread& operator=(NamedThread&&) noexcept;
    ~NamedThread(); // Requests stop, then joins.

    bool joinable() const;
    void request_stop();
    void join();
    std::stop_source stop_source() const;
    std::string const& name() const;

private:
    struct State;
    static void* entry(void* state) noexcept;
    std::unique_ptr<State> m_state;
};

// Runs `body` on an unnamed thread that nobody joins, so the body must own what it uses. Fails with the system's
// reason when no thread can be made; the body is dropped then.
Result<> start_detached_thread(std::function<void()> body);

// A short pause in a loop that waits for another thread without sleeping.
void cpu_relax();

// A mutex for sections of a few hundred nanoseconds that several threads take at once: it tries for a moment
// before it sleeps, since a sleep and a wake-up cost more than the section. A Lockable like std::mutex.
class BriefMutex {
public:
    void lock();
    bool try_lock() { return m_mutex.try_lock(); }
    void unlock() { m_mutex.unlock(); }

private:
    std::mutex m_mutex;
};

// The calling thread's full name: the name it was started with, "main" on the process's main thread,
// empty on other threads without a name.
std::string_view current_thread_name();
// Names the calling thread (used for threads that the program did not start itself).
void set_current_thread_name(std::string name);

} // namespace larkspire
