#include "framework/event_loop_frame.h"

#include <csignal>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace larkspire::framework {
namespace {

// What the run-event handler saw, as "requested 3", "requested none" or "exit".
struct RunEvents {
    std::vector<std::string> seen;
    int prevent_first = 0; // How many exit requests to prevent.

    RunEventHandler handler()
    {
        return [this](AppHandle const&, RunEvent& event) {
            if (auto* request = std::get_if<ExitRequested>(&event)) {
                seen.push_back(request->code ? "requested " + std::to_string(*request->code) : "requested none");
                if (prevent_first > 0) {
                    --prevent_first;
                    request->prevent_exit();
                }
            } else {
                seen.push_back("exit");
            }
        };
    }
};

TEST(EventLoopFrame, RunsTheSetUpFirstThenEndsWithTheFirstExitRequestThatIsNotPrevented)
{
    EventLoopFrame frame;
    std::vector<std::string> order;
    frame.set_setup([&](AppHandle const& app) -> Result<> {
        order.push_back("setup");
        EXPECT_EQ(app, frame.app());
        // From another thread, as the set-up's threads would.
        std::thread([&] {
            frame.post([&] { order.push_back("task"); });
            frame.request_exit(7);
            frame.request_exit(3);
        }).join();
        return {};
    });
    ASSERT_TRUE(frame.build({}));
    RunEvents events { .seen = {}, .prevent_first = 1 };
    EXPECT_EQ(frame.run(events.handler()), 3);
    EXPECT_EQ(order, (std::vector<std::string> { "setup", "task" }));
    EXPECT_EQ(events.seen, (std::vector<std::string> { "requested 7", "requested 3", "exit" }));
}

TEST(EventLoopFrame, IsTheApplicationsFrameFromItsMakingUntilItGoesOrTheApplicationEnds)
{
    EXPECT_EQ(frame_of(AppHandle {}), nullptr);
    std::optional<AppHandle> gone;
    {
        EventLoopFrame frame;
        gone = frame.app();
        EXPECT_EQ(frame_of(*gone), &frame);
    }
    EXPECT_EQ(frame_of(*gone), nullptr);

    EventLoopFrame frame;
    frame.app().end();
    EXPECT_EQ(frame_of(frame.app()), nullptr);
}

TEST(EventLoopFrame, ATerminationSignalEndsTheLoopWithCodeZeroAfterTheExitEvent)
{
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        EventLoopFrame frame;
        frame.set_setup([signal](AppHandle const&) -> Result<> {
            std::raise(signal);
            return {};
        });
        ASSERT_TRUE(frame.build({}));
        RunEvents events;
        EXPECT_EQ(frame.run(events.handler()), 0);
        EXPECT_EQ(events.seen, std::vector<std::string> { "exit" });
    }
}

TEST(EventLoopFrame, AFailedSetUpOrAMissingBuildStopsTheStart)
{
    EventLoopFrame failing;
    failing.set_setup([](AppHandle const&) -> Result<> { return failure("build the tray icon", "no tray"); });
    ASSERT_TRUE(failing.build({}));
    RunEvents events;
    EXPECT_EQ(failing.run(events.handler()), 101);
    EXPECT_TRUE(events.seen.empty());

    EventLoopFrame unbuilt;
    EXPECT_EQ(unbuilt.run(events.handler()), 101);
    EXPECT_FALSE(unbuilt.build({}) && unbuilt.build({}));
}

} // namespace
} // namespace larkspire::framework
