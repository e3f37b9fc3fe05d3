// A value under its own mutex, reachable only while the mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace larkspire::rpa {

template <typename T> class Guarded {
public:
    // The value under the lock, released when this goes. Hold it only for a copy or a change: never while
    // calling out (the backend, windows, the browser, the script engine) or while holding another Guarded.
    class Access {
    public:
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        friend class Guarded;
        Access(std::mutex& mutex, T& value)
            : m_lock(mutex)
            , m_value(&value)
        {
        }
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    Guarded() = default;
    explicit Guarded(T value)
        : m_value(std::move(value))
    {
    }
    Guarded(Guarded const&) = delete;
    Guarded& operator=(Guarded const&) = delete;

    Access lock() { return Access(m_mutex, m_value); }
    T get() const
    {
        std::lock_guard lock(m_mutex);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard lock(m_mutex);
        m_value = std::move(value);
    }

private:
    mutable std::mutex m_mutex;
    T m_value {};
};

} // namespace larkspire::rpa
