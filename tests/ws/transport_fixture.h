// The transports against the local test backend (the HTTP tests' fixture), with a running task runtime, the
// supervisor's event channel, a signed-in token, and helpers to drive the backend's link controls.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "http/backend_test_fixture.h"
#include "logs/log_file.h"
#include "logs/testing.h"
#include "ws/access_token.h"
#include "ws/supervisor_event.h"

namespace larkspire::ws::test {

using namespace std::chrono_literals;

class TransportTest : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        if (HasFatalFailure())
            return;
        auto started = Runtime::start();
        ASSERT_TRUE(started) << started.error().message;
        runtime = std::move(*started);
        auto [sender, receiver] = make_channel<SupervisorEvent>();
        events.emplace(std::move(sender));
        received.emplace(std::move(receiver));
        token = control("POST", "/tokens", nlohmann::json::object()).at("accessToken").get<std::string>();
    }
    void TearDown() override { runtime.reset(); }

    AccessToken access_token()
    {
        return [this] { return token; };
    }

    nlohmann::json control(
        std::string_view method, std::string_view path, std::optional<nlohmann::json> const& body = std::nullopt)
    {
        auto answer = backend->control(method, path, body);
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? *answer : nlohmann::json();
    }

    // Records of what the agent sent, waiting up to 10 s for `count` of them.
    std::vector<nlohmann::json> link_received(std::string const& query, int count = 1)
    {
        auto answer = control("GET", "/link/received?wait=10000&count=" + std::to_string(count) + "&" + query);
        return answer.at("received").get<std::vector<nlohmann::json>>();
    }

    // The next event, waiting at most `wait`.
    std::optional<SupervisorEvent> next_event(std::chrono::milliseconds wait = 15s)
    {
        auto const deadline = std::chrono::steady_clock::now() + wait;
        while (true) {
            if (auto event = received->try_receive())
                return event;
            if (std::chrono::steady_clock::now() >= deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
    }

    // The next event when it is an E; a failure otherwise.
    template <typename E> std::optional<E> next(std::chrono::milliseconds wait = 15s)
    {
        auto event = next_event(wait);
        if (!event) {
            ADD_FAILURE() << "no event";
            return std::nullopt;
        }
        if (auto* wanted = std::get_if<E>(&*event))
            return std::move(*wanted);
        ADD_FAILURE() << "another event: index " << event->index();
        return std::nullopt;
    }

    // An empty log with no remembered repeats, for the next row of a table.
    void restart_log()
    {
        logs::reset_log_state_for_tests(m_clock);
        std::filesystem::remove(log_file());
        log_upload::init_log_dir(logs::test::FixedFolders(m_folder));
    }

    // The log messages that start with `prefix`.
    std::vector<std::string> logged(std::string_view prefix) const
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.starts_with(prefix))
                found.push_back(message);
        }
        return found;
    }

    std::optional<std::string> token;
    std::optional<EventSender> events;
    std::optional<Receiver<SupervisorEvent>> received;
    std::unique_ptr<Runtime> runtime; // Last: stops first, before the channel's ends go.
};

} // namespace larkspire::ws::test
