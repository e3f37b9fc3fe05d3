// An unbounded channel (base/channel.h) from any number of counted senders to one receiver, the way the backend
// connection's tasks and the rest of the agent reach the supervisor, and the supervisor reaches an open WebSocket.
// Pushing never waits. The receiver learns of new items through a listener instead of blocking, so that an Asio loop
// can wait for it without holding a thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"

namespace larkspire::ws {

namespace detail {

template <typename T> struct ChannelState {
    Channel<T, Overflow::Unbounded> queue;
    std::atomic<std::size_t> senders = 1; // The queue finishes when the last one goes.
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
        if (m_state)
            ++m_state->senders;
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
    bool push(T item) const { return m_state && m_state->queue.push(std::move(item)); }

    // Whether the receiver is still there.
    bool is_open() const { return m_state && !m_state->queue.closed(); }

private:
    template <typename U> friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state)
        : m_state(std::move(state))
    {
    }
    void release()
    {
        // Taken out, so that a moved-from or released sender counts no more.
        auto state = std::move(m_state);
        if (!state)
            return;
        if (--state->senders == 0)
            state->queue.finish();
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
    std::optional<T> try_receive() { return m_state->queue.try_pop(); }

    // No sender is left and nothing is queued: nothing will come any more.
    bool is_closed() const { return m_state->queue.drained(); }

    // `listener` runs after every push and when the last sender goes, on the pushing thread and with the
    // channel's lock held: it must only signal (post to an executor, cancel a timer), never use the channel.
    // It runs once at once when items are queued or the channel is closed already.
    void set_listener(std::function<void()> listener) { m_state->queue.set_listener(std::move(listener)); }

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
        m_state->queue.close();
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
