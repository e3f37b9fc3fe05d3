// The dispatcher's fixed order: its own three operations without a pause check, then the pause check, then
// each group in turn with the first answer standing, and unknown names; the groups of this build.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "logs/log_fixture.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"

namespace larkspire::rpa::api {
namespace {

using namespace std::chrono_literals;

// Takes the names it was given, answering with its own name; records every name offered.
class RecordingGroup final : public OperationGroup {
public:
    RecordingGroup(std::string name, std::vector<std::string> names, std::vector<std::string>& offered)
        : m_name(std::move(name))
        , m_names(std::move(names))
        , m_offered(offered)
    {
    }
    GroupResult call_api(RpaContext&, HostCall const& call) override
    {
        m_offered.push_back(fmt::format("{}:{}", m_name, call.name));
        if (std::ranges::find(m_names, call.name) == m_names.end())
            return not_handled;
        return CallResult(Json(m_name));
    }

private:
    std::string m_name;
    std::vector<std::string> m_names;
    std::vector<std::string>& m_offered;
};

class DispatcherTest : public logs::test::LogTest {
protected:
    DispatcherTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    ExecutionDispatcher recording_dispatcher()
    {
        return ExecutionDispatcher(DispatcherGroups {
            .execution
            = std::make_shared<RecordingGroup>("execution", std::vector<std::string> { "a", "shared" }, offered),
            .desktop = std::make_shared<RecordingGroup>("desktop", std::vector<std::string> { "b", "shared" }, offered),
            .image_locate = std::make_shared<RecordingGroup>("image", std::vector<std::string> { "c", "b" }, offered),
            .clipboard_vision_browser
            = std::make_shared<RecordingGroup>("own", std::vector<std::string> { "d" }, offered),
        });
    }

    static CallResult call(
        Dispatcher& dispatcher, RpaContext& context, std::string_view name, std::string_view arguments = "[]")
    {
        auto const parsed = json::parse(arguments);
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        return dispatcher.dispatch(context, HostCall { .name = name, .args = args });
    }

    std::shared_ptr<RpaContext> context;
    std::vector<std::string> offered;
};

TEST_F(DispatcherTest, GroupsAreAskedInOrderAndTheFirstAnswerStands)
{
    auto dispatcher = recording_dispatcher();
    struct Case {
        std::string_view name;
        std::string answered_by;
        std::vector<std::string> offered;
    };
    std::vector<Case> const cases {
        { "a", "execution", { "execution:a" } },
        { "shared", "execution", { "execution:shared" } },
        { "b", "desktop", { "execution:b", "desktop:b" } },
        { "c", "image", { "execution:c", "desktop:c", "image:c" } },
        { "d", "own", { "execution:d", "desktop:d", "image:d", "own:d" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        offered.clear();
        auto result = call(dispatcher, *context, c.name);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, Json(c.answered_by));
        EXPECT_EQ(offered, c.offered);
    }

    for (auto const* name : { "x", "A", "Log", "NOW", "" }) {
        SCOPED_TRACE(name);
        offered.clear();
        auto result = call(dispatcher, *context, name);
        EXPECT_EQ(
            result.error(), (HostError { HostErrorKind::InternalError, fmt::format("Unknown API function {}", name) }));
        EXPECT_EQ(offered.size(), 4u);
    }

    offered.clear();
    EXPECT_TRUE(call(dispatcher, *context, "log", R"(["info", "x"])"));
    EXPECT_TRUE(call(dispatcher, *context, "now"));
    EXPECT_TRUE(call(dispatcher, *context, "logDeduplicated", R"(["info", "x"])"));
    EXPECT_EQ(offered, std::vector<std::string> {}) << "the dispatcher serves these itself";
}

TEST_F(DispatcherTest, EveryOtherNameWaitsOutAPauseAndEndsOnAStop)
{
    auto dispatcher = recording_dispatcher();
    context->clock().lock()->pause_start = context->clock().now();
    EXPECT_TRUE(call(dispatcher, *context, "now")) << "no pause check";
    EXPECT_TRUE(call(dispatcher, *context, "log", R"(["info", "paused"])"));

    auto unknown = std::async(std::launch::async, [&] { return call(dispatcher, *context, "x"); });
    EXPECT_EQ(unknown.wait_for(200ms), std::future_status::timeout) << "an unknown name waits for the pause too";
    context->clock().end_pause(context->clock().now());
    ASSERT_EQ(unknown.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(unknown.get().error(), (HostError { HostErrorKind::InternalError, "Unknown API function x" }));

    context->stop(StopReason::TimeLimit);
    offered.clear();
    for (auto const* name : { "a", "x", "checkpoint" }) {
        SCOPED_TRACE(name);
        auto result = call(dispatcher, *context, name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, HostErrorKind::ExecutionStopped);
    }
    EXPECT_EQ(offered, std::vector<std::string> {}) << "a stopped execution reaches no group";
    EXPECT_TRUE(call(dispatcher, *context, "now"));
    EXPECT_TRUE(call(dispatcher, *context, "log", R"(["info", "stopped"])"));
}

TEST_F(DispatcherTest, TheGroupsOfThisBuildTakeEveryNameOfTheirLaterWork)
{
    ExecutionDispatcher dispatcher(app::host_operation_groups(nullptr));
    std::string const reply = host_call(dispatcher, *context, "cmdctrl", "[]", nullptr);
    EXPECT_EQ(reply, R"({"value":"ctrl"})");
    EXPECT_EQ(host_call(dispatcher, *context, "position", "[]", nullptr),
        R"({"error":{"message":"No keyboard and mouse: the agent has no display","type":"InternalError"}})")
        << "the desktop group is this build's own";
    for (auto const* name : { "windowTitle", "windowList", "windowActivate", "windowClearTargetApp", "windowMoveAside",
             "windowClearMoveAside", "windowMaximize", "windowBox", "windowSetDefaultArea", "windowLogDetails",
             "browserStart", "browserCode", "browserPageHtml" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(host_call(dispatcher, *context, name, "[]", nullptr),
            fmt::format(
                R"({{"error":{{"message":"The host operation {} is not available yet","type":"InternalError"}}}})",
                name));
    }
    for (auto const* name :
        { "clipboardCopy", "clipboardGet", "clipboardExpectCopy", "clipboardSet", "clipboardPaste" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(host_call(dispatcher, *context, name, "[]", nullptr),
            R"({"error":{"message":"No clipboard: the agent has no display","type":"InternalError"}})")
            << "the clipboard is this build's own";
    }
    EXPECT_EQ(host_call(dispatcher, *context, "whichOs", "[]", nullptr), R"({"value":"LINUX"})");
    EXPECT_EQ(host_call(dispatcher, *context, "pixel", "[]", nullptr),
        R"({"error":{"message":"pixel: a position is required","type":"TypeError"}})")
        << "the image group is this build's own";
    EXPECT_EQ(host_call(dispatcher, *context, "imgLocateVisionAll", "[]", nullptr),
        R"({"error":{"message":"imgLocateVisionAll: argument 1: invalid type: null, expected a string","type":"TypeError"}})")
        << "the vision part is this build's own";
    EXPECT_EQ(host_call(dispatcher, *context, "Click", "[]", nullptr),
        R"({"error":{"message":"Unknown API function Click","type":"InternalError"}})");
}

} // namespace
} // namespace larkspire::rpa::api
