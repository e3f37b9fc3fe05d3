// The script's log lines through the dispatcher: file and line from the stack, levels, argument errors; now on
// the execution clock; logDeduplicated's counting, hiding, summaries and eviction on a manual clock, the log
// summaries thread's view of the running execution's table and the summaries at the end of an execution.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "logs/log_fixture.h"
#include "logs/throttle.h"
#include "rpa/api/dispatcher.h"
#include "rpa/api/script_log.h"
#include "rpa/engine/context.h"
#include "rpa/engine/rpa_thread.h"

namespace larkspire::rpa::api {
namespace {

using namespace std::chrono_literals;

struct ScriptLine {
    std::string level;
    std::string file;
    std::uint32_t line;
    std::string message;
    friend bool operator==(ScriptLine const&, ScriptLine const&) = default;
};

void PrintTo(ScriptLine const& line, std::ostream* out)
{
    *out << fmt::format("{} {}:{} {:?}", line.level, line.file, line.line, line.message);
}

constexpr auto main_12 = "Error\n    at <eval> (eval_script:40:7)\n    at main (main.js:12:5)\n";
constexpr auto main_30 = "Error\n    at main (main.js:30:1)\n";

class ScriptLogTest : public logs::test::LogTest {
protected:
    ScriptLogTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.time = &m_clock;
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    CallResult call(std::string_view name, std::string_view arguments)
    {
        auto const parsed = json::parse(arguments);
        EXPECT_TRUE(parsed && parsed->is_array()) << arguments;
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        return dispatcher.dispatch(*context, HostCall { .name = name, .args = args });
    }

    // logDeduplicated at info level from main.js:12 unless the stack says otherwise.
    void dedup(std::string_view text, std::string_view options = "null", std::string_view stack = main_12)
    {
        auto const arguments = fmt::format(R"(["info", {}, {}, {}])", Json(text).dump(), options, Json(stack).dump());
        auto result = call("logDeduplicated", arguments);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, std::nullopt);
    }

    // The script's records written since the last call.
    std::vector<ScriptLine> new_script_lines()
    {
        std::vector<ScriptLine> result;
        auto const all = lines();
        for (std::size_t i = m_seen; i < all.size(); ++i) {
            if (all[i]["loggerName"] == "script") {
                result.push_back(
                    { all[i]["level"], all[i]["fileName"], all[i]["line"].get<std::uint32_t>(), all[i]["message"] });
            }
        }
        m_seen = all.size();
        return result;
    }
    std::vector<std::string> new_messages()
    {
        std::vector<std::string> result;
        for (auto const& line : new_script_lines())
            result.push_back(line.message);
        return result;
    }

    std::string time_now() const { return logs::time_of_day(m_clock.system_now()); }

    static std::string hidden_for(std::string_view text, std::string_view seconds = "300")
    {
        return fmt::format("{} - these messages are hidden for the next {} seconds", text, seconds);
    }
    static std::string repeated(std::string_view text, int count, std::string const& from, std::string const& to)
    {
        return fmt::format("{} - repeated {} more times between {} and {}", text, count, from, to);
    }

    std::shared_ptr<RpaContext> context;
    ExecutionDispatcher dispatcher { app::host_operation_groups(nullptr) };
    std::size_t m_seen = 0;
};

TEST_F(ScriptLogTest, LogWritesTheTextAtItsLevelWithTheScriptsFileAndLine)
{
    struct Case {
        std::string arguments;
        ScriptLine expected;
    };
    std::vector<Case> const cases {
        { R"x(["debug", "d", "at main (main.js:12:5)"])x", { "DEBUG", "main.js", 12, "d" } },
        { R"(["info", "i  spaced ", null])", { "INFO", "(unknown)", 0, "i  spaced " } },
        { R"(["warning", "w"])", { "WARNING", "(unknown)", 0, "w" } },
        { R"x([{"error": null}, "e", "at x (C:\\dir\\my script.js:7:1)"])x", { "ERROR", "script.js", 7, "e" } },
        { fmt::format(R"(["info", "through the prelude", {}])", Json(main_12).dump()),
            { "INFO", "main.js", 12, "through the prelude" } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("log", c.arguments);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, std::nullopt);
        EXPECT_EQ(new_script_lines(), std::vector { c.expected });
    }
}

TEST_F(ScriptLogTest, BadArgumentsAreTypeErrorsAndLogNothing)
{
    struct Case {
        std::string_view name;
        std::string_view arguments;
        std::string_view error;
    };
    Case const cases[] {
        { "log", R"(["Info", "x"])",
            "log: argument 1: unknown variant `Info`, expected one of `debug`, `info`, `warning`, `error`" },
        { "log", R"(["info"])", "log: argument 2: invalid type: null, expected a string" },
        { "log", R"(["info", 5])", "log: argument 2: invalid type: integer `5`, expected a string" },
        { "log", R"(["info", "x", 1])", "log: argument 3: invalid type: integer `1`, expected a string" },
        { "logDeduplicated", R"(["info", "x", {"maxSupressSeconds": 1}])",
            "logDeduplicated: argument 3: unknown field `maxSupressSeconds`, expected one of `key`, "
            "`maxSuppressSeconds`, `initialLogCount`" },
        { "logDeduplicated", R"(["info", "x", ["k", 1]])",
            "logDeduplicated: argument 3: invalid length 2, expected struct DeduplicatedOptions with 3 elements" },
        { "logDeduplicated", R"(["info", "x", "k"])",
            "logDeduplicated: argument 3: invalid type: string \"k\", expected struct DeduplicatedOptions" },
        { "logDeduplicated", R"(["info", "x", {"initialLogCount": 1.5}])",
            "logDeduplicated: argument 3: invalid type: floating point `1.5`, expected usize" },
        { "logDeduplicated", R"(["info", "x", null, 3])",
            "logDeduplicated: argument 4: invalid type: integer `3`, expected a string" },
        { "logDeduplicated", R"(["info", "x", {"maxSuppressSeconds": 1e300}])",
            "log.deduplicated: 1e+300 is not a number of seconds: cannot convert float seconds to Duration: value "
            "is either too big or NaN" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call(c.name, c.arguments);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), (HostError { HostErrorKind::TypeError, std::string(c.error) }));
    }
    EXPECT_EQ(new_script_lines(), std::vector<ScriptLine> {});
    EXPECT_TRUE(context->deduplicated_log().entries.empty());
}

TEST_F(ScriptLogTest, NowIsActiveExecutionTimeAndNeverWaits)
{
    m_clock.advance(2500ms);
    EXPECT_EQ(*call("now", "[]"), Json(2.5));
    context->clock().lock()->pause_start = m_clock.steady_now();
    m_clock.advance(10s);
    context->stop(StopReason::User);
    EXPECT_EQ(*call("now", "[]"), Json(2.5)) << "paused time does not count, and a stop does not end now()";
    EXPECT_TRUE(call("log", R"(["info", "after the stop"])"));
    EXPECT_EQ(new_messages(), std::vector<std::string> { "after the stop" });
}

TEST_F(ScriptLogTest, RepeatsAreLoggedThenHiddenThenSummarised)
{
    dedup("m");
    m_clock.advance(1s);
    dedup("m");
    m_clock.advance(1s);
    auto const window_start = time_now();
    dedup("m");
    EXPECT_EQ(new_messages(), (std::vector<std::string> { "m", "m", hidden_for("m") }));
    m_clock.advance(100s);
    dedup("m");
    m_clock.advance(100s);
    dedup("m");
    EXPECT_EQ(new_messages(), std::vector<std::string> {});

    m_clock.advance(99s); // 299 s after the window started
    auto const last_hidden = time_now();
    dedup("m");
    EXPECT_EQ(new_messages(), std::vector<std::string> {});
    m_clock.advance(1s);
    dedup("m");
    EXPECT_EQ(new_script_lines(),
        (std::vector<ScriptLine> { { "INFO", "main.js", 12, repeated("m", 3, window_start, last_hidden) } }))
        << "the window has passed: one summary with the count and the times, and a new window opens";
    dedup("m");
    EXPECT_EQ(new_messages(), std::vector<std::string> {}) << "the new window hides again";
}

TEST_F(ScriptLogTest, ANewTextUnderTheSameKeyIsSummarisedWithTheLastHiddenText)
{
    for (auto text : { "a 1", "a 2", "a 3", "a 4" })
        dedup(text, R"({"key": "k"})");
    m_clock.advance(5s);
    auto const last = time_now();
    dedup("a 5", R"({"key": "k"})");
    EXPECT_EQ(new_messages(), (std::vector<std::string> { "a 1", "a 2", hidden_for("a 3") }));
    m_clock.advance(300s);
    auto const start = logs::time_of_day(m_clock.system_now() - 305s);
    dedup("b", R"({"key": "k"})");
    EXPECT_EQ(new_messages(), (std::vector<std::string> { repeated("a 5", 2, start, last), hidden_for("b") }));
    m_clock.advance(300s);
    dedup("c", R"({"key": "k"})");
    EXPECT_EQ(new_messages(), std::vector<std::string> { hidden_for("c") }) << "nothing was hidden: no summary";
}

TEST_F(ScriptLogTest, TheOptionsSetHowManyLinesComeFirstAndHowLongRepeatsHide)
{
    using Times = std::vector<std::string>;
    struct Case {
        std::string_view options;
        std::function<std::vector<std::string>(Times const&)> expected; // Of five calls 1 s apart, at `times`.
    };
    auto const lines = [](std::vector<std::string> expected) { return [=](Times const&) { return expected; }; };
    std::vector<Case> const cases {
        { R"({"initialLogCount": 0})", lines({ hidden_for("m") }) },
        { R"({"initialLogCount": 1})", lines({ hidden_for("m") }) },
        { R"({"initialLogCount": 2})", lines({ "m", hidden_for("m") }) },
        { R"({"initialLogCount": 5})", lines({ "m", "m", "m", "m", hidden_for("m") }) },
        { R"({"maxSuppressSeconds": 0})",
            lines({ "m", "m", hidden_for("m", "0"), hidden_for("m", "0"), hidden_for("m", "0") }) },
        { R"({"maxSuppressSeconds": -1})",
            lines({ "m", "m", hidden_for("m", "0"), hidden_for("m", "0"), hidden_for("m", "0") }) },
        { R"({"maxSuppressSeconds": 1.5})",
            [](Times const& times) {
                return std::vector<std::string> { "m", "m", hidden_for("m", "1.5"),
                    repeated("m", 1, times[2], times[3]) };
            } },
        { R"(["k", 2.5, 1])",
            [](Times const& times) {
                return std::vector<std::string> { hidden_for("m", "2.5"), repeated("m", 2, times[0], times[2]) };
            } },
        { R"({"key": null, "maxSuppressSeconds": null, "initialLogCount": null})",
            lines({ "m", "m", hidden_for("m") }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.options);
        context->deduplicated_log().entries.clear();
        new_messages();
        Times times;
        for (int i = 0; i < 5; ++i) {
            times.push_back(time_now());
            dedup("m", c.options);
            m_clock.advance(1s);
        }
        EXPECT_EQ(new_messages(), c.expected(times));
    }
}

TEST_F(ScriptLogTest, EachScriptLineHasItsOwnEntries)
{
    for (int i = 0; i < 3; ++i) {
        dedup("m", R"({"key": "k"})", main_12);
        dedup("m", R"({"key": "k"})", main_30);
        dedup("m", R"({"key": "k"})", "no location here");
    }
    EXPECT_EQ(new_script_lines(),
        (std::vector<ScriptLine> {
            { "INFO", "main.js", 12, "m" },
            { "INFO", "main.js", 30, "m" },
            { "INFO", "(unknown)", 0, "m" },
            { "INFO", "main.js", 12, "m" },
            { "INFO", "main.js", 30, "m" },
            { "INFO", "(unknown)", 0, "m" },
            { "INFO", "main.js", 12, hidden_for("m") },
            { "INFO", "main.js", 30, hidden_for("m") },
            { "INFO", "(unknown)", 0, hidden_for("m") },
        }));
    EXPECT_EQ(context->deduplicated_log().entries.size(), 3u);
}

TEST_F(ScriptLogTest, TheFiftyFirstKeyOfALineForgetsTheLeastRecentlySeenEntryAndSummarisesIt)
{
    auto const first = time_now();
    dedup("key 0", R"({"initialLogCount": 1})");
    m_clock.advance(1s);
    dedup("key 0 again", R"({"key": "key 0", "initialLogCount": 1})"); // hidden
    auto const hidden_at = time_now();
    for (int i = 1; i < 50; ++i) {
        m_clock.advance(1s);
        dedup(fmt::format("key {}", i), R"({"initialLogCount": 1})");
    }
    dedup("elsewhere", R"({"initialLogCount": 1})", main_30);
    EXPECT_EQ(context->deduplicated_log().entries.size(), 51u) << "50 of main.js:12 and one of main.js:30";
    new_messages();

    m_clock.advance(1s);
    dedup("key 50", R"({"initialLogCount": 1})");
    EXPECT_EQ(new_messages(),
        (std::vector<std::string> { repeated("key 0 again", 1, first, hidden_at), hidden_for("key 50") }));
    EXPECT_EQ(context->deduplicated_log().entries.size(), 51u);
    dedup("key 0", R"({"initialLogCount": 1})");
    EXPECT_EQ(new_messages(), std::vector<std::string> { hidden_for("key 0") }) << "key 0 was forgotten";
}

TEST_F(ScriptLogTest, TheSummariesThreadAndTheEndOfTheExecutionSummariseHiddenRepeats)
{
    RpaThread thread(RpaThreadOptions {});
    RunningScriptLogs source(thread);
    logs::summarize_repeats_once(&source);

    for (int i = 0; i < 6; ++i)
        dedup("busy");
    dedup("quiet", R"({"maxSuppressSeconds": 1000})", main_30);
    auto const start = time_now();
    m_clock.advance(10s);
    auto const last = time_now();
    dedup("busy");
    new_messages();

    thread.set_running(context);
    m_clock.advance(300s);
    logs::summarize_repeats_once(&source);
    EXPECT_EQ(
        new_script_lines(), (std::vector<ScriptLine> { { "INFO", "main.js", 12, repeated("busy", 4, start, last) } }));
    dedup("busy");
    EXPECT_EQ(new_messages(), std::vector<std::string> { "busy" }) << "the thread forgot the entry, silent for 300 s";

    for (int i = 0; i < 4; ++i)
        dedup("quiet", R"({"maxSuppressSeconds": 1000})", main_30);
    EXPECT_EQ(new_messages(), (std::vector<std::string> { "quiet", hidden_for("quiet", "1000") }));
    end_deduplicated_log(*context);
    EXPECT_EQ(new_script_lines(),
        (std::vector<ScriptLine> { { "INFO", "main.js", 30, repeated("quiet", 2, time_now(), time_now()) } }))
        << "one line for the entry that hid calls, none for the one that did not";
    EXPECT_TRUE(context->deduplicated_log().entries.empty());
    thread.set_running(nullptr);
}

} // namespace
} // namespace larkspire::rpa::api
