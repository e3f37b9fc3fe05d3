#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/connection_events.h"
#include "logs/log_fixture.h"
#include "ws/neighbours.h"
#include "ws/session.h"

namespace larkspire::ws::test {
namespace {

class Session : public logs::test::LogTest { };

TEST_F(Session, CommandsReachTheSupervisorOnlyWhileBothEndsAreThere)
{
    AppHandle const app;
    send_command(app, command::Reconnect {}); // No handle yet: dropped.
    EXPECT_FALSE(is_connected(app));

    auto [sender, receiver] = make_channel<SessionCommand>();
    int wakes = 0;
    receiver.set_listener([&] { ++wakes; });
    app.manage<SessionHandle>(std::move(sender));
    send_command(app, command::Send { http::TraceContext::create(), Json { { "a", 1 } }, "computerApp.progress" });
    send_command(app, command::LogOut {});
    EXPECT_EQ(wakes, 2);
    auto first = receiver.try_receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<command::Send>(*first).event, "computerApp.progress");
    EXPECT_TRUE(std::holds_alternative<command::LogOut>(receiver.try_receive().value()));
    EXPECT_FALSE(receiver.try_receive());
    EXPECT_FALSE(receiver.is_closed());

    {
        auto gone = std::move(receiver);
    }
    EXPECT_FALSE(app.state<SessionHandle>().commands.push(command::Reconnect {}));
    send_command(app, command::Reconnect {});
}

TEST_F(Session, TheConnectionIsReportedOncePerChange)
{
    AppHandle const app;
    report_connected(app); // No handle: nothing.
    auto [sender, receiver] = make_channel<SessionCommand>();
    app.manage<SessionHandle>(std::move(sender));
    report_connected(app);
    report_connected(app);
    EXPECT_TRUE(is_connected(app));
    auto& flag = app.state<SessionHandle>().connected;
    EXPECT_TRUE(mark_disconnected(flag));
    EXPECT_FALSE(mark_disconnected(flag));
    EXPECT_TRUE(mark_connected(flag));
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "Connected to the backend", "No menus to rebuild for the connection",
            "No proxy lookup to forget", "No sign-in to retry after the connection came up",
            "No updater hears of the connection", "Disconnected from the backend", "Connected to the backend" }));
    EXPECT_EQ(lines().at(0).at("loggerName"), "ws");
}

TEST_F(Session, WithoutAnExecutionThreadItsEventsAreRefused)
{
    AppHandle const app;
    app::AppEventSinks sinks(app);
    EXPECT_FALSE(sinks.execute(json::Document { Json::object(), {} }, http::TraceContext::create()));
    EXPECT_FALSE(sinks.idle());
    EXPECT_FALSE(sinks.cloud_computer_terminating());
    EXPECT_FALSE(sinks.update_checks_running());
}

TEST(Channel, ClosesForTheReceiverWhenTheLastSenderGoesAndItsItemsAreTaken)
{
    auto [sender, receiver] = make_channel<std::string>();
    int wakes = 0;
    {
        auto copy = sender;
        copy.push("a");
        receiver.set_listener([&] { ++wakes; }); // Items wait: it runs at once.
        EXPECT_EQ(wakes, 1);
        {
            auto dropped = std::move(sender);
        }
        EXPECT_EQ(wakes, 1);
        EXPECT_FALSE(receiver.is_closed());
    }
    EXPECT_EQ(wakes, 2);
    EXPECT_FALSE(receiver.is_closed());
    EXPECT_EQ(receiver.try_receive(), "a");
    EXPECT_TRUE(receiver.is_closed());
}

} // namespace
} // namespace larkspire::ws::test
