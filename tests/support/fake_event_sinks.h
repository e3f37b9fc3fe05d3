// ws::EventSinks that records what the backend connection hands over, for tests of the frame handling. An
// execution may be made to take time on a manual clock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "http/trace.h"
#include "ws/neighbours.h"

namespace larkspire::test {

class FakeEventSinks final : public ws::EventSinks {
public:
    struct Execution {
        Json request;
        http::TraceContext context;
        json::Duplicates duplicates;
    };
    struct Announcement {
        Json data;
        std::optional<http::TraceContext> context;
    };

    bool execute(json::Document request, http::TraceContext const& context) override
    {
        executions.push_back({ std::move(request.value), context, std::move(request.duplicates) });
        if (clock != nullptr)
            clock->advance(execution_takes);
        return execution_thread_running;
    }
    bool idle() override
    {
        ++idles;
        return execution_thread_running;
    }
    bool cloud_computer_terminating() override
    {
        ++terminations;
        return execution_thread_running;
    }
    bool update_checks_running() override { return checks_running; }
    void announce_update(Json data, std::optional<http::TraceContext> const& context) override
    {
        announcements.push_back({ std::move(data), context });
    }
    void forget_update() override { ++forgotten_updates; }

    // Settings of the fake.
    bool execution_thread_running = true;
    bool checks_running = false;
    ManualClock* clock = nullptr; // Advanced by execution_takes on each execution.
    std::chrono::nanoseconds execution_takes {};

    // What it received.
    std::vector<Execution> executions;
    int idles = 0;
    int terminations = 0;
    std::vector<Announcement> announcements;
    int forgotten_updates = 0;
};

} // namespace larkspire::test
