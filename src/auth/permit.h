// A semaphore with one permit for the tasks of the sign-in: taken without waiting (a second caller gives up), or
// waited for by the one caller that queues behind the holder.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace larkspire::auth {

class Permit {
public:
    // Gives the permit back when it goes, however the holder ends (a task destroyed at stop included).
    class Hold {
    public:
        Hold(Hold&& other) noexcept
            : m_permit(std::exchange(other.m_permit, nullptr))
        {
        }
        Hold& operator=(Hold&&) = delete;
        ~Hold();

    private:
        friend class Permit;
        explicit Hold(Permit& permit)
            : m_permit(&permit)
        {
        }
        Permit* m_permit;
    };

    Permit() = default;
    Permit(Permit const&) = delete;
    Permit& operator=(Permit const&) = delete;

    // None while another holds it. Any thread.
    std::optional<Hold> try_take();
    // Waits on the task runtime until the permit is free. Waiters aren't queued in order: there is only one
    // kind of waiter, and it checks again every 10 ms.
    boost::asio::awaitable<Hold> take();

private:
    std::atomic<bool> m_taken { false };
};

} // namespace larkspire::auth
