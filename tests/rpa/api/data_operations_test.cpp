// The execution's own host operations through the dispatcher, on a context with the request's inputs and
// configuration and an in-memory progress record: waits with their stop, inputs and configuration with their
// type checks, outputs, messages and checklist reports for the completion, the progress windows' marks and
// text line, the default area.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "logs/log_fixture.h"
#include "rpa/api/data_operations.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/completion.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::api {
namespace {

using namespace std::chrono_literals;

// The progress windows' record: present or not, and every state sent to the windows.
class FakeProgress final : public ProgressDisplay {
public:
    void update(std::function<void(ProgressState&)> const& change) override
    {
        std::lock_guard lock(m_mutex);
        if (!state)
            return;
        auto const before = *state;
        change(*state);
        if (*state != before)
            sent.push_back(*state);
    }

    std::optional<ProgressState> state;
    std::vector<ProgressState> sent;

private:
    std::mutex m_mutex;
};

class DataOperationsTest : public logs::test::LogTest {
protected:
    DataOperationsTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.input = JsonMap { { "name", "Ann" }, { "empty", nullptr }, { "list", Json::array({ 1, 2 }) },
            { "count", 3 }, { "text3", "3" }, { "record", { { "b", 2 }, { "a", 1 } } } };
        parts.config = JsonMap { { "feature", true }, { "limit", 10 } };
        parts.time = &m_clock;
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    CallResult call(std::string_view name, std::string_view arguments = "[]")
    {
        auto const parsed = json::parse(arguments);
        EXPECT_TRUE(parsed && parsed->is_array()) << arguments;
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        return dispatcher.dispatch(*context, HostCall { .name = name, .args = args });
    }

    // The messages of the records of the target rpa::api since the last call.
    std::vector<std::string> new_api_messages()
    {
        std::vector<std::string> result;
        auto const all = lines();
        for (std::size_t i = m_seen; i < all.size(); ++i) {
            if (all[i]["loggerName"] == "rpa::api")
                result.push_back(all[i]["message"]);
        }
        m_seen = all.size();
        return result;
    }

    static HostError internal(std::string text) { return { HostErrorKind::InternalError, std::move(text) }; }
    static HostError type(std::string text) { return { HostErrorKind::TypeError, std::move(text) }; }

    std::shared_ptr<RpaContext> context;
    std::shared_ptr<FakeProgress> progress = std::make_shared<FakeProgress>();
    ExecutionDispatcher dispatcher { app::host_operation_groups(progress) };
    std::size_t m_seen = 0;
};

TEST(PlainDecimal, HasTheFewestDigitsAndNoExponent)
{
    EXPECT_EQ(plain_decimal(1.5), "1.5");
    EXPECT_EQ(plain_decimal(2.0), "2");
    EXPECT_EQ(plain_decimal(-1), "-1");
    EXPECT_EQ(plain_decimal(0.1), "0.1");
    EXPECT_EQ(plain_decimal(1e-7), "0.0000001");
    EXPECT_EQ(plain_decimal(1e21), "1" + std::string(21, '0'));
    EXPECT_EQ(plain_decimal(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(plain_decimal(-1.25e-5), "-0.0000125");
    EXPECT_EQ(plain_decimal(123.456), "123.456");
    EXPECT_EQ(plain_decimal(1.5e17), "150000000000000000");
}

TEST_F(DataOperationsTest, SleepLogsTheSecondsAsGivenAndWaitLogsNothing)
{
    std::string const too_big = "sleep: 1e+300 is not a number of seconds: cannot convert float seconds to Duration: "
                                "value is either too big or NaN";
    EXPECT_EQ(*call("sleep", "[-1]"), std::nullopt);
    EXPECT_EQ(new_api_messages(), std::vector<std::string> { "Sleep -1 seconds" });
    EXPECT_EQ(call("sleep", "[1e300]").error(), type(too_big));
    EXPECT_EQ(new_api_messages(), std::vector<std::string> { "Sleep " + plain_decimal(1e300) + " seconds" })
        << "the record comes before the check";
    EXPECT_EQ(call("wait", "[1e300]").error(), type(too_big)) << "named sleep for both";
    EXPECT_EQ(call("wait", R"(["1"])").error(), type("wait: argument 1: invalid type: string \"1\", expected f64"));
    EXPECT_EQ(*call("wait", "[0]"), std::nullopt);
    EXPECT_EQ(new_api_messages(), std::vector<std::string> {});

    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(*call("sleep", "[0.05]"), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
    EXPECT_EQ(new_api_messages(), std::vector<std::string> { "Sleep 0.05 seconds" });
}

TEST_F(DataOperationsTest, AStopEndsAWaitAtOnce)
{
    for (auto const* name : { "wait", "sleep" }) {
        SCOPED_TRACE(name);
        auto const start = std::chrono::steady_clock::now();
        std::jthread stopper([&] {
            // The stop comes while the operation sleeps (or before it began: the same error).
            std::this_thread::sleep_for(20ms);
            context->stop(StopReason::User);
        });
        auto result = call(name, "[600]");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, HostErrorKind::ExecutionStopped);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    }
}

TEST_F(DataOperationsTest, InputsAreReadCheckedAndLogged)
{
    struct Case {
        std::string_view arguments;
        std::optional<Json> value; // None: nothing.
        std::optional<HostError> error;
        std::vector<std::string> logged;
    };
    std::vector<Case> const cases {
        { R"(["name"])", "Ann", {}, { "Input name: Ann" } },
        { R"(["name", {}])", "Ann", {}, { "Input name: Ann" } },
        { R"(["name", {"logValue": false}])", "Ann", {}, {} },
        { R"(["record", {"type": ["object"]}])", Json { { "a", 1 }, { "b", 2 } }, {},
            { R"(Input record: {"a":1,"b":2})" } },
        { R"(["count", {"type": ["number", "undefined"]}])", 3, {}, { "Input count: 3" } },
        { R"(["empty", {"type": 4}])", Json(), {}, { "Input empty: null" } },
        { R"(["missing", {"allowMissing": true, "type": ["number"]}])", std::nullopt, {}, {} },
        { R"(["missing"])", {}, internal("Input key \"missing\" not found"), {} },
        { R"(["missing", {"allowMissing": false}])", {}, internal("Input key \"missing\" not found"), {} },
        { R"(["empty"])", {}, internal("Input \"empty\" is undefined, expected string"), { "Input empty: null" } },
        { R"(["list", {"type": "string"}])", {}, internal("Input \"list\" is object, expected string"),
            { "Input list: [1,2]" } },
        { R"(["text3", {"type": ["number", "undefined"]}])", {},
            internal("Input \"text3\" is string, expected number or undefined"), { "Input text3: 3" } },
        { R"(["name", {"type": []}])", {}, internal("Input \"name\" is string, expected "), { "Input name: Ann" } },
        { R"([5])", {}, type("input: argument 1: invalid type: integer `5`, expected a string"), {} },
        { R"(["name", {"type": ["text"]}])", {},
            type("input: argument 2: unknown variant `text`, expected one of `string`, `number`, `boolean`, `object`, "
                 "`undefined`"),
            {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("input", c.arguments);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text;
            EXPECT_EQ(*result, c.value);
        }
        EXPECT_EQ(new_api_messages(), c.logged);
    }
}

TEST_F(DataOperationsTest, ConfigurationKeysAreReadCheckedAndLogged)
{
    EXPECT_EQ(*call("config", R"(["feature", {"type": "boolean"}])"), Json(true));
    EXPECT_EQ(*call("config", R"(["limit", {"type": ["number"], "logValue": false}])"), Json(10));
    EXPECT_EQ(new_api_messages(), std::vector<std::string> { "Config feature: true" });
    EXPECT_EQ(call("config", R"(["limit"])").error(), internal("Config \"limit\" is number, expected string"));
    EXPECT_EQ(call("config", R"(["other", {"allowMissing": true}])").error(), internal("Config \"other\" is unknown"));

    RpaContext::Parts parts;
    RpaContext without_configuration(std::move(parts));
    std::vector<Json> const args { "feature" };
    auto result = dispatcher.dispatch(without_configuration, HostCall { .name = "config", .args = args });
    EXPECT_EQ(result.error(), internal("Config \"feature\" is unknown"));
}

TEST_F(DataOperationsTest, OutputsAreStoredByNameAndEmptyOnesOnlyWhenAllowed)
{
    for (auto const* value : { "0", "false", "[]", "{}", R"("text")" }) {
        SCOPED_TRACE(value);
        auto result = call("output", fmt::format(R"(["o", {}])", value));
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(context->results().lock()->outputs.at("o"), Json::parse(value));
    }
    EXPECT_EQ(new_api_messages(),
        (std::vector<std::string> { "Storing output: o - 0", "Storing output: o - false", "Storing output: o - []",
            "Storing output: o - {}", "Storing output: o - text" }));

    for (auto const* arguments :
        { R"(["e", null])", R"(["e", ""])", R"(["e"])", R"(["e", "", {"allowEmpty": false}])" }) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(call("output", arguments).error(), internal("Output value for 'e' cannot be empty"));
    }
    EXPECT_FALSE(context->results().lock()->outputs.contains("e"));
    EXPECT_TRUE(call("output", R"(["e", null, {"allowEmpty": true}])"));
    EXPECT_TRUE(call("output", R"(["f", "", [true]])"));
    auto const outputs = context->results().lock()->outputs;
    EXPECT_EQ(outputs, (std::map<std::string, Json> { { "e", nullptr }, { "f", "" }, { "o", "text" } }));
}

TEST_F(DataOperationsTest, MessagesAreStoredAsRecordsInTheirOrder)
{
    EXPECT_TRUE(call("message", R"(["plain"])"));
    EXPECT_TRUE(call("message", R"(["one key", {"config": "a"}])"));
    EXPECT_TRUE(call("message", R"(["warned", {"level": "warning", "config": ["a", "b"]}])"));
    EXPECT_TRUE(call("message", R"(["failed", {"level": {"error": null}, "config": null}])"));
    EXPECT_EQ(call("message", R"(["x", {"level": "warn"}])").error(),
        type("message: argument 2: unknown variant `warn`, expected one of `info`, `warning`, `error`"));
    EXPECT_EQ(new_api_messages(),
        (std::vector<std::string> { "Storing message: plain - info", "Storing message: one key - info",
            "Storing message: warned - warning", "Storing message: failed - error" }));
    std::vector<std::string> written;
    for (auto const& record : context->results().lock()->messages)
        written.push_back(json::dump(record));
    EXPECT_EQ(written,
        (std::vector<std::string> { R"({"featureConfigKeys":null,"level":"info","text":"plain"})",
            R"({"featureConfigKeys":["a"],"level":"info","text":"one key"})",
            R"({"featureConfigKeys":["a","b"],"level":"warning","text":"warned"})",
            R"({"featureConfigKeys":null,"level":"error","text":"failed"})" }));
}

// Measured as the completion's JSON text measures it, escaping included: a text of control characters takes six
// times its length. Outputs and checklist items stored again under their name take their new size only.
TEST_F(DataOperationsTest, WhatAnExecutionStoresIsBoundedByItsSizeInTheCompletion)
{
    std::string const text(512 * 1024, '\x01'); // 3 MiB as JSON.
    auto const arguments = [&](Json first, Json second, Json third = nullptr) {
        return json::dump(Json::array({ std::move(first), std::move(second), std::move(third) }));
    };
    for (int time = 0; time < 5; ++time) {
        ASSERT_TRUE(call("output", arguments("o", text)));
        ASSERT_TRUE(call("checklist", arguments("k", "done", text)));
    }
    for (int message = 0; message < 3; ++message)
        ASSERT_TRUE(call("message", arguments(text, nullptr)));
    auto const stored = context->results().lock()->bytes;
    auto const message_bytes
        = json::dump(Json { { "featureConfigKeys", nullptr }, { "level", "info" }, { "text", text } }).size() + 1;
    new_api_messages();
    EXPECT_EQ(call("message", arguments(text, nullptr)).error(),
        internal(fmt::format("The outputs, messages and checklist of an execution may take at most 16777216 bytes as "
                             "JSON; this message would make them {} bytes",
            stored + message_bytes)));
    EXPECT_TRUE(call("output", arguments("p", text))
                    .error()
                    .text.starts_with("The outputs, messages and checklist of an execution may take at most 16777216 "
                                      "bytes as JSON; this output would make them "));
    EXPECT_TRUE(new_api_messages().empty()) << "nothing refused is reported as stored";
    EXPECT_TRUE(call("output", arguments("o", "shorter")));
    EXPECT_TRUE(call("checklist", arguments("k", "done", nullptr)));
    EXPECT_TRUE(call("message", arguments(text, nullptr)));

    auto const results = *context->results().lock();
    EXPECT_EQ(results.messages.size(), 4U);
    // What the bound counts is what the completion holds, with a separator more in each collection.
    auto const completion = json::dump(execution::completion_message("e1", std::nullopt, results, {})).size();
    auto const empty = json::dump(execution::completion_message("e1", std::nullopt, {}, {})).size();
    EXPECT_EQ(results.bytes, completion - empty + 3);
    EXPECT_LE(results.bytes, max_results_bytes);
}

TEST_F(DataOperationsTest, ProgressTextReachesTheWindowsOnlyWhenItChanges)
{
    EXPECT_TRUE(call("progress", R"(["Step 1"])")) << "no progress state: nothing happens";
    EXPECT_TRUE(progress->sent.empty());
    progress->state = ProgressState {};
    EXPECT_TRUE(call("progress", R"(["Step 1"])"));
    EXPECT_TRUE(call("progress", R"(["Step 1"])"));
    ASSERT_EQ(progress->sent.size(), 1u);
    EXPECT_EQ(progress->sent[0].text, "Step 1");
    EXPECT_EQ(
        new_api_messages(), (std::vector<std::string> { "Progress: Step 1", "Progress: Step 1", "Progress: Step 1" }));
    EXPECT_EQ(call("progress", "[]").error(), type("progress: argument 1: invalid type: null, expected a string"));
}

TEST_F(DataOperationsTest, ChecklistItemsMarkTheProgressWindowsAndAreReportedOncePerKey)
{
    progress->state = ProgressState {};
    progress->state->items = { { "login", "Inloggen", Mark::Open }, { "export", "Exporteren", Mark::Open } };
    progress->state->text = "busy";
    EXPECT_TRUE(call("checklist", R"(["login", "warning"])"));
    EXPECT_EQ(progress->state->items[0].mark, Mark::Done);
    EXPECT_EQ(progress->state->last_done, "login");
    EXPECT_EQ(progress->state->text, std::nullopt);

    EXPECT_TRUE(call("checklist", R"(["export", "failed", "no file"])"));
    EXPECT_EQ(progress->state->items[1].mark, Mark::Neutral);
    EXPECT_EQ(progress->state->last_done, "login") << "only done and warning move the last done item";

    EXPECT_TRUE(call("checklist", R"(["extra", {"skipped": null}, null])"));
    EXPECT_EQ(progress->state->items.back(), (ProgressItem { "extra", "extra", Mark::Neutral }));
    EXPECT_TRUE(call("checklist", R"(["login", "done", "second"])"));
    EXPECT_EQ(progress->sent.size(), 3u) << "the last call changed nothing the windows show";

    EXPECT_EQ(context->results().lock()->checklist,
        (std::vector<ChecklistReport> {
            { "login", "done", "second" }, { "export", "failed", "no file" }, { "extra", "skipped", std::nullopt } }));
    EXPECT_EQ(new_api_messages(),
        (std::vector<std::string> { "Storing checklist item: login - warning - none",
            "Storing checklist item: export - failed - no file", "Storing checklist item: extra - skipped - none",
            "Storing checklist item: login - done - second" }));

    for (auto const& [arguments, error] : std::vector<std::pair<std::string_view, std::string_view>> {
             { R"(["k", null])", "checklist: argument 2: invalid type: null, expected string or map" },
             { R"(["k", 1])", "checklist: argument 2: invalid type: integer `1`, expected string or map" },
             { R"(["k", "Done"])",
                 "checklist: argument 2: unknown variant `Done`, expected one of `done`, `skipped`, `warning`, "
                 "`failed`" },
             { R"(["k", "done", 7])", "checklist: argument 3: invalid type: integer `7`, expected a string" } }) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(call("checklist", arguments).error(), type(std::string(error)));
    }
    EXPECT_EQ(context->results().lock()->checklist.size(), 3u);

    progress->state.reset();
    EXPECT_TRUE(call("checklist", R"(["later", "done"])")) << "without progress windows the report is still kept";
    EXPECT_EQ(context->results().lock()->checklist.back().key, "later");
}

TEST_F(DataOperationsTest, TheDefaultAreaIsStoredAsGiven)
{
    struct Case {
        std::string_view arguments;
        std::optional<Box> area;
    };
    Case const cases[] {
        { R"([[10.5, 20.4, -0.5, 1e12]])", Box { 11, 20, -1, 2147483647 } },
        { R"([{"x": -3000000000, "y": 2.5, "width": 1920, "height": 1080, "other": 1}])",
            Box { -2147483648, 3, 1920, 1080 } },
        { R"([[-100, -100, 50000, 50000], {"logMessage": true}])", Box { -100, -100, 50000, 50000 } },
        { R"([null])", std::nullopt },
        { R"([])", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto result = call("setDefaultArea", c.arguments);
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(context->default_area(), c.area);
        auto got = call("getDefaultArea");
        ASSERT_TRUE(got);
        if (c.area) {
            EXPECT_EQ(*got,
                (Json { { "x", c.area->x }, { "y", c.area->y }, { "width", c.area->width },
                    { "height", c.area->height } }));
        } else {
            EXPECT_EQ(*got, std::nullopt);
        }
    }
    EXPECT_TRUE(call("setDefaultArea", R"([[1, 2, 3, 4], {"logMessage": false}])"));
    EXPECT_EQ(context->default_area(), (Box { 1, 2, 3, 4 }));
    auto const logged = messages();
    EXPECT_NE(std::ranges::find(logged, "Setting default area to Box(x=11, y=20, width=-1, height=2147483647)"),
        logged.end());
    EXPECT_EQ(std::ranges::find(logged, "Setting default area to Box(x=1, y=2, width=3, height=4)"), logged.end());

    for (auto const* arguments :
        { R"(["x"])", R"([[1, 2, 3]])", R"([[1, 2, 3, "4"]])", R"([{"x": 1, "y": 2, "width": 3}])", "[true]" }) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(call("setDefaultArea", arguments).error(),
            type("setDefaultArea: argument 1: data did not match any variant of untagged enum AreaArgument"));
    }
    EXPECT_EQ(call("setDefaultArea", R"([null, {"log": true}])").error(),
        type("setDefaultArea: argument 2: unknown field `log`, expected `logMessage`"));
    EXPECT_EQ(context->default_area(), (Box { 1, 2, 3, 4 })) << "a refused call changes nothing";
}

TEST_F(DataOperationsTest, ThePlatformAnswers)
{
    EXPECT_EQ(*call("whichOs"), Json("LINUX"));
    EXPECT_EQ(*call("checkpoint"), std::nullopt);
}

} // namespace
} // namespace larkspire::rpa::api
