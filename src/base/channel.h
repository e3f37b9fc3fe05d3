// A first-in-first-out channel between threads, with what happens when it is full stated in its type, so that
// no user's policy changes by accident. Any thread may push; a receiver blocks (pop, pop_until), polls
// (try_pop, take_all) or is told of news through a listener, so that an event loop can wait for it without a thread.
//
// Two ends of its life: close() is the receiver gone (what is queued is dropped, every push refused from then
// on), finish() is the last sender gone (what is queued is still received, then the channel reads as ended).
// Both wake every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspire {

// What a push does when the channel holds as much as it may. Only the unbounded policy has users: every queue
// of the agent today takes as many items as come, bounded (if at all) by what its senders do.
enum class Overflow {
    Unbounded, // Never full: a push never waits and never drops.
};

template <typename T, Overflow policy> class Channel {
    static_assert(policy == Overflow::Unbounded, "only the unbounded policy is built");

public:
    Channel() = default;
    Channel(Channel const&) = delete;
    Channel& operator=(Channel const&) = delete;

    // Queues the item; false (and the item dropped) once closed or finished.
    bool push(T item)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed || m_finished)
                return false;
            m_items.push_back(std::move(item));
            notify();
        }
        m_ready.notify_one();
        return true;
    }

    // Waits for the next item; none once closed, or finished with nothing left.
    std::optional<T> pop()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return ended() || !m_items.empty(); });
        return take_front();
    }

    // The next item, or none once `deadline` passes (or at once when closed, or finished with nothing left).
    std::optional<T> pop_until(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait_until(lock, deadline, [&] { return ended() || !m_items.empty(); });
        return take_front();
    }

    // The next item, or none when none is queued.
    std::optional<T> try_pop()
    {
        std::lock_guard lock(m_mutex);
        return take_front();
    }

    // Every queued item at once, oldest first; empty when none is queued.
    std::deque<T> take_all()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_items, {});
    }

    // The receiver is gone: drops what is queued (destroyed outside the lock) and the listener, and refuses
    // every push from now on.
    void close()
    {
        std::deque<T> dropped;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            m_listener = nullptr;
            dropped.swap(m_items);
        }
        m_ready.notify_all();
    }

    // The senders are done: what is queued is still received; pushes are refused.
    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
            notify();
        }
        m_ready.notify_all();
    }

    // close() was called.
    bool closed() const
    {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

    // finish() was called and every item was taken: nothing will come any more.
    bool drained() const
    {
        std::lock_guard lock(m_mutex);
        return m_finished && m_items.empty();
    }

    // `listener` runs after every push and on finish(), on that thread and with the channel's lock held: it must
    // only signal (post to an executor, cancel a timer), never use the channel. It runs once at once when items
    // are queued or the channel is finished already.
    void set_listener(std::function<void()> listener)
    {
        std::lock_guard lock(m_mutex);
        m_listener = std::move(listener);
        if (!m_items.empty() || m_finished)
            notify();
    }

private:
    bool ended() const { return m_closed || m_finished; }

    std::optional<T> take_front()
    {
        if (m_items.empty())
            return std::nullopt;
        T item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    void notify()
    {
        if (m_listener)
            m_listener();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<T> m_items;            // Guarded by m_mutex.
    std::function<void()> m_listener; // Guarded by m_mutex.
    bool m_closed = false;            // Guarded by m_mutex.
    bool m_finished = false;          // Guarded by m_mutex.
};

} // namespace larkspire
