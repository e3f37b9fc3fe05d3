// The desktop group's host operations on the fake input: routing, options and their messages, the drag and
// scroll tables, press, write, hotkey with copy detection, click's outcomes, and stops during repetitions.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_fixture.h"
#include "rpa/desktop/desktop_operations.h"
#include "rpa/engine/context.h"
#include "support/fake_execution_ui.h"
#include "support/fake_input.h"

namespace larkspire::rpa::desktop {
namespace {

using namespace std::chrono_literals;
using test::FakeInput;
using Event = FakeInput::Event;

// The error of an answer; none for success.
std::optional<api::HostError> error_of(api::CallResult const& answer)
{
    return answer ? std::nullopt : std::optional(answer.error());
}
api::HostError internal(std::string text)
{
    return { api::HostErrorKind::InternalError, std::move(text) };
}
api::HostError stopped_error()
{
    return { api::HostErrorKind::ExecutionStopped, "" };
}

class DesktopOperationsTest : public logs::test::LogTest {
protected:
    DesktopOperationsTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.time = &m_clock;
        parts.desktop_input = fake;
        parts.ui = ui;
        context = std::make_shared<RpaContext>(std::move(parts));
        seams.uncover_target = [this](RpaContext&) -> api::HostResult<> {
            uncovers.push_back(fake->events().size());
            return {};
        };
        seams.expect_copy = [this](RpaContext&) -> api::HostResult<> {
            copies_expected.push_back(fake->events().size());
            return {};
        };
    }

    api::CallResult call(std::string_view name, std::string_view arguments = "[]")
    {
        auto const parsed = json::parse(arguments);
        EXPECT_TRUE(parsed) << arguments;
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        DesktopOperations group(seams);
        auto answer = group.call_api(*context, api::HostCall { .name = name, .args = args });
        EXPECT_TRUE(answer) << name << " is the group's";
        return answer ? std::move(*answer) : api::CallResult(std::nullopt);
    }
    bool logged(std::string_view message) const
    {
        auto const all = messages();
        return std::ranges::find(all, message) != all.end();
    }
    std::vector<std::string> input_events() const { return fake->whats(); }
    // Uncovered before any input of the call.
    bool uncovered() const { return uncovers == std::vector<std::size_t> { 0 }; }
    void clear()
    {
        fake->clear();
        uncovers.clear();
    }

    std::shared_ptr<FakeInput> fake = std::make_shared<FakeInput>();
    std::shared_ptr<test::FakeExecutionUi> ui = std::make_shared<test::FakeExecutionUi>();
    std::shared_ptr<RpaContext> context;
    DesktopSeams seams;
    std::vector<std::size_t> copies_expected;
    std::vector<std::size_t> uncovers; // The number of input events before each uncovering.
};

TEST_F(DesktopOperationsTest, NamesAreComparedExactlyAndWindowNamesGoToTheWindowGroup)
{
    DesktopOperations group(seams);
    std::vector<Json> none;
    for (auto const* name : { "Click", "imgLocate", "clipboardCopy", "" })
        EXPECT_FALSE(group.call_api(*context, api::HostCall { .name = name, .args = none })) << name;
    EXPECT_EQ(error_of(call("windowBox")), internal("The host operation windowBox is not available yet"));
    auto const modifier = call("cmdctrl");
    ASSERT_TRUE(modifier && *modifier);
    EXPECT_EQ(**modifier, Json("ctrl"));
    EXPECT_TRUE(fake->events().empty());
}

TEST_F(DesktopOperationsTest, OptionsAreReadWithTheRecordReadersMessages)
{
    struct Case {
        std::string_view name;
        std::string_view arguments;
        std::string message;
    };
    for (Case const& row :
        {
            Case { "click", R"([null, {"click": 2}])",
                "click: argument 2: unknown field `click`, expected one of `clicks`, `interval`, `button`, `duration`, "
                "`pressDuration`" },
            Case { "click", "[null, [2]]",
                "click: argument 2: invalid length 1, expected struct ClickOptions with 5 elements" },
            Case {
                "move", "[null, [true, 1]]", "move: argument 2: invalid length 2, expected fewer elements in array" },
            Case {
                "click", R"([null, {"clicks": -1}])", "click: argument 2: invalid value: integer `-1`, expected u32" },
            Case { "click", R"([null, {"clicks": 1.5}])",
                "click: argument 2: invalid type: floating point `1.5`, expected u32" },
            Case { "click", R"([null, {"clicks": 2.0}])",
                "click: argument 2: invalid type: floating point `2.0`, expected u32" },
            Case { "click", R"([null, {"button": "primary"}])",
                "click: argument 2: unknown variant `primary`, expected one of `PRIMARY`, `MIDDLE`, `SECONDARY`" },
            Case { "click", R"([null, {"button": {"MIDDLE": true}}])",
                "click: argument 2: invalid type: boolean `true`, expected unit variant" },
            Case { "write", R"([null, "x"])",
                "write: argument 2: invalid type: string \"x\", expected struct WriteOptions" },
            Case {
                "press", R"(["a", 5])", "press: argument 2: invalid type: integer `5`, expected struct PressOptions" },
            Case { "press", "[5]", "press: argument 1: data did not match any variant of untagged enum OneOrMany" },
            Case { "hotkey", R"(["ctrl"])", "hotkey: argument 1: invalid type: string \"ctrl\", expected a sequence" },
            Case { "scroll", R"(["x"])", "scroll: argument 1: invalid type: string \"x\", expected f64" },
            Case { "move", "[[10, 20, 30, 40], {\"relative\": true}]", "For relative, use x and y value as parameter" },
            Case { "drag", "[null, [true]]",
                "drag: argument 2: invalid length 1, expected struct DragOptions with 3 elements" },
            Case { "drag", "[[1, 2], {\"duration\": 60.5}]", "drag: duration is at most 60 seconds, got 60.5" },
            Case { "scroll", "[1000.5]", "scroll() takes a number between -1000 and 1000, got 1000.5" },
            Case {
                "click", "[true]", "click: the position must be x and y, a Point, a Box or a list of 2 or 4 numbers" },
        }) {
        SCOPED_TRACE(row.arguments);
        auto const answer = call(row.name, row.arguments);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), (api::HostError { api::HostErrorKind::TypeError, row.message }));
    }
    EXPECT_TRUE(input_events().empty());
    // Enumerations as a text or a map of one null member; the largest u32 is accepted.
    EXPECT_TRUE(call("click", R"([[1, 1], {"button": {"MIDDLE": null}, "clicks": 0}])"));
    EXPECT_TRUE(call("press", R"([[], {"presses": 4294967295, "method": "DOWN"}])"));
}

TEST_F(DesktopOperationsTest, ADragHoldsTheButtonOverSixteenMillisecondSteps)
{
    fake->set_cursor({ 500, 300 });
    ASSERT_TRUE(call("drag", R"([[100, 0], {"relative": true}])"));
    EXPECT_TRUE(uncovered());
    std::vector<Event> expected { { 0ms, "down left" } };
    for (int k = 1; k <= 5; ++k)
        expected.push_back({ 200ms + 16ms * (k - 1), fmt::format("move {},300", 500 + 20 * k) });
    expected.push_back({ 200ms + 80ms + 500ms, "up left" });
    EXPECT_EQ(fake->events(), expected);
    EXPECT_EQ(fake->now(), 880ms);
    EXPECT_TRUE(logged("Dragged from Point(x=500, y=300) to Point(x=600, y=300)"));

    struct Case {
        std::string_view duration;
        std::size_t points;
    };
    for (Case const& row :
        { Case { "1", 62 }, Case { "60", 3750 }, Case { "-5", 5 }, Case { "0.095", 5 }, Case { "0.096", 6 } }) {
        SCOPED_TRACE(row.duration);
        clear();
        fake->set_cursor({ 0, 0 });
        ASSERT_TRUE(call("drag", fmt::format(R"([[1000, 1000], [false, "SECONDARY", {}]])", row.duration)));
        auto const events = input_events();
        EXPECT_EQ(std::ranges::count_if(events, [](auto const& what) { return what.starts_with("move"); }), row.points);
        EXPECT_EQ(events.front(), "down right");
        EXPECT_EQ(events.back(), "up right");
        EXPECT_EQ(events[events.size() - 2], "move 1000,1000");
    }
    // No position, or a relative (0, 0): nothing.
    clear();
    ASSERT_TRUE(call("drag", R"([[0, 0], {"relative": true}])"));
    ASSERT_TRUE(call("drag", "[null]"));
    EXPECT_TRUE(input_events().empty());
}

TEST_F(DesktopOperationsTest, ScrollSendsWholeNotchesThenThePartOfOne)
{
    struct Case {
        std::string_view arguments;
        std::vector<std::string> events;
        std::string line;
    };
    for (Case const& row : {
             Case { "[]", { "scroll 120" }, "Scrolling 1 notches at Point(x=0, y=0)" },
             Case { "[null]", { "scroll 120" }, "Scrolling 1 notches at Point(x=0, y=0)" },
             Case { "[0]", {}, "Scrolling 0 notches at Point(x=0, y=0)" },
             Case { "[2.5]", { "scroll 120", "scroll 120", "scroll 60" },
                 "Scrolling 2 notches and 0.5 of a notch, which an application can ignore at Point(x=0, y=0)" },
             Case { "[-0.25]", { "scroll -30" },
                 "Scrolling 0 notches and -0.25 of a notch, which an application can ignore at Point(x=0, y=0)" },
             Case { "[0.004]", {},
                 "Scrolling 0 notches and 0.004 of a notch, which an application can ignore at Point(x=0, y=0)" },
             Case { "[-1000]", std::vector<std::string>(1000, "scroll -120"),
                 "Scrolling -1000 notches at Point(x=0, y=0)" },
         }) {
        SCOPED_TRACE(row.arguments);
        clear();
        fake->set_cursor({ 0, 0 });
        ASSERT_TRUE(call("scroll", row.arguments));
        EXPECT_EQ(input_events(), row.events);
        EXPECT_TRUE(logged(row.line)) << row.line;
    }
    clear();
    ASSERT_TRUE(call("scroll", "[2]"));
    EXPECT_TRUE(uncovered());
    EXPECT_EQ(fake->events(), (std::vector<Event> { { 0ms, "scroll 120" }, { 10ms, "scroll 120" } }));
    EXPECT_EQ(fake->now(), 20ms + 100ms + 50ms);
}

TEST_F(DesktopOperationsTest, PressChecksEachKeyAsItComesAndKeepsItsRests)
{
    auto const answer = call("press", R"([["a", "Bogus"]])");
    EXPECT_EQ(error_of(answer), internal("Unknown key \"Bogus\""));
    EXPECT_EQ(input_events(), (std::vector<std::string> { "key down 0x41", "key up 0x41" }));
    EXPECT_TRUE(logged("Press: [\"a\", \"Bogus\"] 1 time(s) with interval 0 and method PressMethod.DOWNUP"));

    // UP does not uncover and only releases; a single text is a list of one.
    clear();
    ASSERT_TRUE(call("press", R"(["a", {"method": "UP"}])"));
    EXPECT_FALSE(uncovered());
    EXPECT_EQ(input_events(), (std::vector<std::string> { "key up 0x41" }));
    EXPECT_EQ(fake->now(), 100ms);

    // An empty list with three presses waits the interval three times.
    clear();
    ASSERT_TRUE(call("press", R"([[], {"presses": 3, "interval": 1}])"));
    EXPECT_TRUE(input_events().empty());
    EXPECT_EQ(fake->now(), 3s);

    clear();
    ASSERT_TRUE(call("press", R"([["Enter", "b"], [2, 0.5, "DOWNUP"]])"));
    EXPECT_EQ(fake->events(),
        (std::vector<Event> { { 0ms, "key down 0x0D" }, { 100ms, "key up 0x0D" }, { 200ms, "key down 0x42" },
            { 300ms, "key up 0x42" }, { 900ms, "key down 0x0D" }, { 1000ms, "key up 0x0D" },
            { 1100ms, "key down 0x42" }, { 1200ms, "key up 0x42" } }));
    EXPECT_EQ(fake->now(), 1800ms);
}

TEST_F(DesktopOperationsTest, WriteNormalisesLineBreaksAndTypesJsonAsText)
{
    struct Case {
        std::string_view arguments;
        std::string strokes;
        bool warned;
    };
    for (Case const& row : {
             // The warning, once logged, stays in the log: the rows without it come first.
             Case { "[12]", "strokes 0031+ 0031- 0032+ 0032-", false },
             Case {
                 R"(["a\r\nb", {"allowLineBreaks": true}])", "strokes 0061+ 0061- return+ return- 0062+ 0062-", false },
             Case {
                 R"(["a\r\r\nb", [true]])", "strokes 0061+ 0061- return+ return- return+ return- 0062+ 0062-", false },
             Case { R"(["a\r\nb"])", "strokes 0061+ 0061- 0020+ 0020- 0062+ 0062-", true },
             Case { R"(["x\u2028\u0085y\n"])", "strokes 0078+ 0078- 0020+ 0020- 0020+ 0020- 0079+ 0079- 0020+ 0020-",
                 true },
         }) {
        SCOPED_TRACE(row.arguments);
        clear();
        ASSERT_TRUE(call("write", row.arguments));
        EXPECT_EQ(input_events(), std::vector { row.strokes });
        EXPECT_EQ(logged("The text has a line break, which is typed as a space or left out, because allowLineBreaks "
                         "isn't set"),
            row.warned);
    }
    clear();
    ASSERT_TRUE(call("write", "[null]"));
    EXPECT_TRUE(logged("Write: None"));
    EXPECT_TRUE(input_events().empty());
    clear();
    ASSERT_TRUE(call("write", R"([""])"));
    EXPECT_EQ(fake->now(), 100ms);
    EXPECT_EQ(normalise_line_breaks("a\r\r\nb\xE2\x80\xA9"), "a\n\nb\n");
}

TEST_F(DesktopOperationsTest, CtrlCPreparesTheClipboardBeforeAnyKeyIsPressed)
{
    for (auto const* keys : { R"(["Ctrl", "C"])", R"(["c", "ctrlleft"])", R"(["CTRLRIGHT", "c"])" }) {
        SCOPED_TRACE(keys);
        clear();
        copies_expected.clear();
        ASSERT_TRUE(call("hotkey", fmt::format("[{}]", keys)));
        EXPECT_EQ(copies_expected, std::vector<std::size_t> { 0 }) << "before any key";
        EXPECT_FALSE(input_events().empty());
    }
    copies_expected.clear();
    ASSERT_TRUE(call("hotkey", R"([["ctrl", "shift", "c"]])"));
    EXPECT_EQ(error_of(call("hotkey", R"([["ctrl", "Nope"]])")), internal("Unknown key \"Nope\""));
    EXPECT_TRUE(copies_expected.empty());
    EXPECT_TRUE(logged("Hotkey: [\"ctrl\", \"Nope\"]"));
}

TEST_F(DesktopOperationsTest, AClickThatTheCursorCannotReachFailsAndOneMovedAwayWaitsOutThePause)
{
    fake->after_move = [](Point) { return Point { 3, 4 }; };
    EXPECT_EQ(error_of(call("click", "[[100, 200]]")),
        internal("click: the cursor doesn't get to Point(x=100, y=200), it stays at Point(x=3, y=4)"));
    EXPECT_TRUE(logged("Clicking 1 time PRIMARY at Point(x=100, y=200)"));

    // Moved away: the target becomes the last known cursor, the pause wait runs, and the click is done again.
    int attempts = 0;
    clear();
    fake->after_move = [&](Point point) {
        ++attempts;
        return attempts <= 3 ? Point { point.x + 5 * attempts, point.y } : point;
    };
    ASSERT_TRUE(call("click", R"([[10, 10], {"pressDuration": 0.25}])"));
    EXPECT_TRUE(logged("Clicking 1 time PRIMARY at Point(x=10, y=10) holding 0.25 seconds"));
    EXPECT_EQ(std::ranges::count(input_events(), std::string("down left")), 1);
    EXPECT_FALSE(context->clock().lock()->moved_away) << "the pause check took it";

    // A stop during that pause answers ExecutionStopped.
    clear();
    attempts = 0;
    (void)context->stop_signal();
    context->stop(StopReason::User);
    EXPECT_EQ(error_of(call("click", "[[10, 10]]")), stopped_error());
}

TEST_F(DesktopOperationsTest, AStopEndsRepeatedInputWithinFiftyMilliseconds)
{
    fake->on_sleep = [&](auto now) {
        if (now >= 1s)
            context->stop(StopReason::User);
    };
    for (auto const& [name, arguments] : { std::pair { "press", R"([["a"], {"presses": 4294967295}])" },
             std::pair { "click", R"([[1, 1], {"clicks": 4294967295, "interval": 0.5}])" },
             std::pair { "scroll", "[1000]" }, std::pair { "drag", R"([[900, 900], {"duration": 60}])" } }) {
        SCOPED_TRACE(name);
        clear();
        EXPECT_EQ(error_of(call(name, arguments)), stopped_error());
        EXPECT_LE(fake->events().back().at, 1s + 50ms);
        if (std::string_view(name) == "drag") {
            EXPECT_EQ(fake->events().back().what, "up left") << "the button is let go";
        }
        // A fresh execution for the next row.
        RpaContext::Parts parts;
        parts.time = &m_clock;
        parts.desktop_input = fake;
        context = std::make_shared<RpaContext>(std::move(parts));
    }
}

} // namespace
} // namespace larkspire::rpa::desktop
