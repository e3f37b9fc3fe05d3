// An unbounded queue from any number of senders to one receiver, the way the backend connection's tasks and
// the rest of the agent reach the supervisor, and the supervisor reaches an open WebSocket. Pushing never
// waits. The receiver learns of new items through a listener instead of blocking, so that an Asio loop can
// wait for it without holding a thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace larkspire::ws {

namespace detail {

template <typename T> struct ChannelState {
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    std::function<void()> listener;

    // Called with the lock held.
    void notify()
    {
        if (listener)
            listener();
    }
};

} // namespace detail

template <typename T> class Receiver;

// A sending end. Copies share the channel; the channel closes for the receiver when the last sender is gone
// and its items have been taken. Any thread may use a sender.
template <typename T> class Sender {
public:
    Sender(Sender const& other)
        : m_state(other.m_state)
    {
        if (m_state) {
            std::lock_guard lock(m_state->mutex);
            ++m_state->senders;
        }
    }
    Sender(Sender&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Sender& operator=(Sender other) noexcept
    {
        std::swap(m_state, other.m_state);
        return *this;
    }
    ~Sender() { release(); }

    // Queues the item; false (and the item dropped) when the receiver is gone.
    bool push(T item) const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        if (!m_state->receiver_alive)
            return false;
        m_state->items.push_back(std::move(item));
        m_state->notify();
        return true;
    }

    // Whether the receiver is still there.
    bool is_open() const
    {
        if (!m_state)
            return false;
        std::lock_guard lock(m_state->mutex);
        return m_state->receiver_alive;
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    void release()
    {
        // Taken out first, so that the state outlives the lock when this was its last owner.
        auto state = std::move(m_state);
        if (!state)
            return;
        std::lock_guard lock(state->mutex);
        if (--state->senders == 0)
            state->notify();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

// The receiving end; one owner, used from one thread at a time.
template <typename T> class Receiver {
public:
    Receiver(Receiver&& other) noexcept
        : m_state(std::move(other.m_state))
    {
    }
    Receiver& operator=(Receiver&& other) noexcept
    {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Receiver(Receiver const&) = delete;
    Receiver& operator=(Receiver const&) = delete;
    ~Receiver() { close(); }

    // The oldest item, or nullopt when none is queued.
    std::optional<T> try_receive()
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->items.empty())
            return std::nullopt;
        T item = std::move(m_state->items.front());
        m_state->items.pop_front();
        return item;
    }

    // No sender is left and nothing is queued: nothing will come any more.
    bool is_closed() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->senders == 0 && m_state->items.empty();
    }

    // `listener` runs after every push and when the last sender goes, on the pushing thread and with the
    // channel's lock held: it must only signal (post to an executor, cancel a timer), never use the channel.
    // It runs once at once when items are queued or the channel is closed already.
    void set_listener(std::function<void()> listener)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->listener = std::move(listener);
        if (!m_state->items.empty() || m_state->senders == 0)
            m_state->notify();
    }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    void close()
    {
        if (!m_state)
            return;
        std::deque<T> dropped; // Destroyed after the lock is released.
        {
            std::lock_guard lock(m_state->mutex);
            m_state->receiver_alive = false;
            m_state->listener = nullptr;
            dropped.swap(m_state->items);
        }
        m_state.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> m_state;
};

template <typename T> std::pair<Sender<T>, Receiver<T>> make_channel()
{
    auto state = std::make_shared<detail::ChannelState<T>>();
    return { Sender<T>(state), Receiver<T>(state) };
}

} // namespace larkspire::ws
