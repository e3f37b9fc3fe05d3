// An ExecutionBackend whose answers a test scripts (a status, not logged in, a failure), that records every
// request exactly and can hold requests until the test lets them go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rpa/engine/backend.h"

namespace larkspire::test {

class ScriptedBackend final : public rpa::ExecutionBackend {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string content_type;
        std::string body;
        bool priority = false;
        std::optional<std::chrono::milliseconds> timeout;
    };

    // Answers in order; once the script is used up every request gets 200.
    void script(std::vector<rpa::BackendResult> answers)
    {
        std::lock_guard lock(m_mutex);
        m_script.insert(m_script.end(), answers.begin(), answers.end());
    }
    static rpa::BackendResult status(std::uint16_t code) { return rpa::BackendResponse { code, {}, {} }; }
    static rpa::BackendResult not_signed_in() { return std::unexpected(rpa::BackendError::not_signed_in()); }
    static rpa::BackendResult failure(std::string text)
    {
        return std::unexpected(rpa::BackendError::failure(std::move(text)));
    }

    // While held, each request waits (after it was recorded) until released.
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

    // Waits until `count` requests have been made; false after `wait`.
    bool wait_for(std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, wait, [&] { return m_requests.size() >= count; });
    }
    std::vector<Request> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

    void send_message(std::string, Json) override { }
    rpa::BackendResult request(std::string_view method, std::string_view path,
        std::optional<std::chrono::milliseconds> timeout, std::stop_token) override
    {
        return request_with_body(method, path, {}, timeout);
    }
    rpa::BackendResult request_with_body(std::string_view method, std::string_view path, rpa::RequestBody body,
        std::optional<std::chrono::milliseconds> timeout) override
    {
        std::unique_lock lock(m_mutex);
        m_requests.push_back(Request { std::string(method), std::string(path), std::move(body.content_type),
            std::move(body.bytes), body.priority, timeout });
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return !m_held; });
        if (m_script.empty())
            return status(200);
        rpa::BackendResult answer = std::move(m_script.front());
        m_script.pop_front();
        return answer;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<rpa::BackendResult> m_script;
    std::vector<Request> m_requests;
    bool m_held = false;
};

} // namespace larkspire::test
