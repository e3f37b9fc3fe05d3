// An in-memory platform::Credentials for core tests. It keeps what is written, can be told to fail an
// operation with a given store error, and can hold calls the way a hanging credential store does.
// Thread-safe: the code under test calls it from worker threads while the test steers it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/try.h"
#include "platform/credentials.h"

namespace larkspire::test {

class FakeCredentials final : public platform::Credentials {
public:
    enum class Operation { Write, Read, Remove };

    platform::CredentialResult<> write(
        std::string_view service, std::string_view account, std::string_view secret) override
    {
        std::unique_lock lock(m_mutex);
        TRY(enter(lock, Operation::Write));
        m_stored.insert_or_assign(Key { service, account }, std::string(secret));
        return {};
    }

    platform::CredentialResult<std::optional<std::string>> read(
        std::string_view service, std::string_view account) override
    {
        std::unique_lock lock(m_mutex);
        TRY(enter(lock, Operation::Read));
        auto const found = m_stored.find(Key { service, account });
        if (found == m_stored.end())
            return std::nullopt;
        return found->second;
    }

    platform::CredentialResult<> remove(std::string_view service, std::string_view account) override
    {
        std::unique_lock lock(m_mutex);
        TRY(enter(lock, Operation::Remove));
        m_stored.erase(Key { service, account });
        return {};
    }

    // Every later call of the operation fails with the error, until heal().
    void fail(Operation operation, platform::CredentialStoreError error)
    {
        std::scoped_lock lock(m_mutex);
        m_failures.insert_or_assign(operation, std::move(error));
    }
    void heal()
    {
        std::scoped_lock lock(m_mutex);
        m_failures.clear();
    }

    // Later calls wait inside the store until release(); a released call then acts on the state of that
    // moment. Release every held call before the fake goes away.
    void hold()
    {
        std::scoped_lock lock(m_mutex);
        m_holding = true;
    }
    void release()
    {
        {
            std::scoped_lock lock(m_mutex);
            m_holding = false;
        }
        m_changed.notify_all();
    }
    // True once `count` calls are being held; false when the time-out passes first.
    bool wait_for_held_calls(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_held_calls >= count; });
    }

    // The store as another program sees it: what is kept for the pair, and bytes planted as it would write them.
    std::optional<std::string> stored(std::string_view service, std::string_view account) const
    {
        std::scoped_lock lock(m_mutex);
        auto const found = m_stored.find(Key { service, account });
        if (found == m_stored.end())
            return std::nullopt;
        return found->second;
    }
    void put(std::string_view service, std::string_view account, std::string bytes)
    {
        std::scoped_lock lock(m_mutex);
        m_stored.insert_or_assign(Key { service, account }, std::move(bytes));
    }

private:
    struct Key {
        Key(std::string_view service, std::string_view account)
            : service(service)
            , account(account)
        {
        }
        std::string service;
        std::string account;
        friend auto operator<=>(Key const&, Key const&) = default;
    };

    platform::CredentialResult<> enter(std::unique_lock<std::mutex>& lock, Operation operation)
    {
        if (m_holding) {
            ++m_held_calls;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_holding; });
            --m_held_calls;
        }
        if (auto const failure = m_failures.find(operation); failure != m_failures.end())
            return std::unexpected(failure->second);
        return {};
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<Key, std::string> m_stored;
    std::map<Operation, platform::CredentialStoreError> m_failures;
    bool m_holding = false;
    std::size_t m_held_calls = 0;
};

} // namespace larkspire::test
