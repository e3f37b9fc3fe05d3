// The host entry: JSON arguments in, the JSON reply out, the four error kinds, and further scripts run from
// inside a host call.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/pause.h"
#include "rpa/engine/script.h"
#include "support/script_engine.h"
#include "support/test_signing.h"

namespace larkspire::rpa::api {
namespace {

// Serves a few operations of its own and records what it was given.
class TestDispatcher final : public Dispatcher {
public:
    CallResult dispatch(RpaContext& context, HostCall const& call) override
    {
        calls.push_back(
            fmt::format("{}{}", call.name, json::dump(Json(std::vector<Json>(call.args.begin(), call.args.end())))));
        if (call.name == "echo")
            return Json(std::vector<Json>(call.args.begin(), call.args.end()));
        if (call.name == "mark") {
            marks.push_back(call.args.empty() ? "" : call.args[0].dump());
            return std::nullopt;
        }
        if (call.name == "nothing")
            return std::nullopt;
        if (call.name == "null")
            return Json();
        if (call.name == "user")
            return user_error("Geen tekst gevonden op het klembord");
        if (call.name == "type")
            return type_error("type: argument 1: invalid type: null, expected a string");
        if (call.name == "wait") {
            TRY(from_stop(pause::wait_while_paused(context)));
            return std::nullopt;
        }
        if (call.name == "runScripts") {
            TRY(call.run_scripts->run_scripts(extra_scripts, extra_names));
            return std::nullopt;
        }
        return NoOperations().dispatch(context, call);
    }

    std::vector<std::string> calls;
    std::vector<std::string> marks;
    std::vector<execution::VerifiedScript> extra_scripts;
    std::vector<std::string> extra_names;
};

class HostEntryTest : public ::testing::Test {
protected:
    HostEntryTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    // An engine over the scripts with __host defined in a fresh context.
    void load(test::ScriptEngine::Sources sources)
    {
        engine.load(std::move(sources), context->stop_signal());
        ASSERT_FALSE(HasFatalFailure());
        engine.bind(context, dispatcher, prelude);
    }

    ScriptResult<> run(std::string_view path) { return engine.run(path); }

    std::string global(std::string const& expression) { return engine.global(expression); }

    // The engine goes before the execution context whose stop signal its runtime watches.
    void TearDown() override { engine.reset(); }

    test::ScriptEngine engine;
    test::TestSigner& signer = engine.signer();
    std::shared_ptr<RpaContext> context;
    std::shared_ptr<TestDispatcher> dispatcher = std::make_shared<TestDispatcher>();
    // Keeps __host, as the prelude does, and offers one call of it.
    std::shared_ptr<std::string const> prelude = std::make_shared<std::string const>(R"(
        ((host) => { globalThis.host = host; globalThis.mark = (text) => host("mark", JSON.stringify([text])); })(globalThis.__host);
    )");
};

TEST_F(HostEntryTest, ArgumentsMustBeAJsonArray)
{
    struct Case {
        std::string arguments;
        std::string reply;
    };
    for (auto const& row : std::vector<Case> {
             { "[]", R"({"value":[]})" },
             { " \n[1, \"a\", {\"b\": 2, \"a\": 1}] ", R"({"value":[1,"a",{"a":1,"b":2}]})" },
             { R"([{"k": 1, "k": 2}])", R"({"value":[{"k":2}]})" },
         }) {
        SCOPED_TRACE(row.arguments);
        EXPECT_EQ(host_call(*dispatcher, *context, "echo", row.arguments, nullptr), row.reply);
    }
    dispatcher->calls.clear();
    for (std::string arguments : { "{}", "[1] x", "", "[1", "5", "\"[]\"" }) {
        SCOPED_TRACE(arguments);
        auto reply = Json::parse(host_call(*dispatcher, *context, "echo", arguments, nullptr));
        EXPECT_EQ(reply["error"]["type"], "TypeError");
        EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("echo: the arguments are not JSON: "))
            << reply["error"]["message"];
    }
    EXPECT_EQ(Json::parse(host_call(*dispatcher, *context, "echo", "{}", nullptr))["error"]["message"],
        "echo: the arguments are not JSON: invalid type: map, expected a sequence");
    EXPECT_TRUE(dispatcher->calls.empty()) << "the dispatcher was called for arguments that are no array";
}

TEST_F(HostEntryTest, RepliesForEachOutcome)
{
    struct Case {
        std::string name;
        std::string reply;
    };
    for (auto const& row :
        std::vector<Case> {
            { "nothing", "{}" },
            { "null", "{}" },
            { "user", R"({"error":{"message":"Geen tekst gevonden op het klembord","type":"UserError"}})" },
            { "type",
                R"({"error":{"message":"type: argument 1: invalid type: null, expected a string","type":"TypeError"}})" },
            { "unknownName", R"({"error":{"message":"Unknown API function unknownName","type":"InternalError"}})" },
            { "wait", "{}" },
        }) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(host_call(*dispatcher, *context, row.name, "[]", nullptr), row.reply);
    }
    // Whatever stopped the execution, the script is told the same.
    context->stop(StopReason::TimeLimit);
    EXPECT_EQ(host_call(*dispatcher, *context, "wait", "[]", nullptr),
        R"({"error":{"message":"Uitvoering gestopt door gebruiker","type":"ExecutionStopped"}})");
    EXPECT_EQ(reply_text(stopped()),
        R"({"error":{"message":"Uitvoering gestopt door gebruiker","type":"ExecutionStopped"}})");
}

TEST_F(HostEntryTest, ScriptsCallTheHostFunctionWithTextsAndGetTextBack)
{
    load({
        { "main.js", R"(
            globalThis.echo = __host("echo", JSON.stringify([1, "ä", null]));
            globalThis.nothing = __host("nothing", "[]");
            try { __host("echo"); } catch (e) { globalThis.few = `${e.name}: ${e.message}`; }
            try { __host("echo", [1]); } catch (e) { globalThis.notText = e.name; }
            try { __host(5, "[]"); } catch (e) { globalThis.notTextName = e.name; }
            globalThis.extra = __host("echo", "[2]", "ignored");
        )" },
    });
    auto ran = run("main.js");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(global("echo"), R"({"value":[1,"ä",null]})");
    EXPECT_EQ(global("nothing"), "{}");
    EXPECT_EQ(global("few"), "TypeError: __host: expected 2 arguments, got 1");
    EXPECT_EQ(global("notText"), "TypeError");
    EXPECT_EQ(global("notTextName"), "TypeError");
    EXPECT_EQ(global("extra"), R"({"value":[2]})");
}

TEST_F(HostEntryTest, RunScriptsKeepsTheFirstCodeOfAPathAndStopsAtTheFirstFailure)
{
    load({
        { "main.js", "mark('main'); host('runScripts', '[]'); mark('main again');" },
        { "known.js", "mark('first code');" },
    });
    dispatcher->extra_scripts = signer.verified({
        { "known.js", "mark('second code');" },
        { "one.js", "import { word } from './lib/word.js'; mark(word); mark(host('echo', '[\"nested\"]'));" },
        { "lib/word.js", "export const word = 'one';" },
        { "two.js", "throw new RangeError('bad');" },
        { "three.js", "mark('three');" },
    });
    dispatcher->extra_names = { "known.js", "one.js", "two.js", "three.js" };
    auto ran = run("main.js");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(dispatcher->marks,
        (std::vector<std::string> {
            R"("main")", R"("first code")", R"("one")", R"("{\"value\":[\"nested\"]}")", R"("main again")" }));
    // Later imports see the added scripts.
    EXPECT_TRUE(engine.scripts().contains("three.js"));
}

TEST_F(HostEntryTest, RunScriptsFailures)
{
    load({ { "main.js", "globalThis.reply = __host('runScripts', '[]');" } });
    struct Case {
        std::string code;
        std::string reply;
    };
    for (auto const& row : std::vector<Case> {
             { "throw new RangeError('bad');", R"({"error":{"message":"RangeError: bad","type":"InternalError"}})" },
             { "const e = new Error('x'); e.name = 'UserError'; throw e;",
                 R"({"error":{"message":"x","type":"UserError"}})" },
             { "const e = new Error('x'); e.name = 'ExecutionStopped'; throw e;",
                 R"({"error":{"message":"Uitvoering gestopt door gebruiker","type":"ExecutionStopped"}})" },
             { "const e = new Error('x'); e.name = 'ExecInterrupt'; throw e;",
                 R"({"error":{"message":"ExecInterrupt: x","type":"InternalError"}})" },
             { "throw 'text';", R"({"error":{"message":"Error: text","type":"InternalError"}})" },
             { "globalThis.fine = 1;", "{}" },
         }) {
        SCOPED_TRACE(row.code);
        static int counter = 0;
        std::string const path = fmt::format("extra{}.js", ++counter);
        dispatcher->extra_scripts = signer.verified({ { path, row.code } });
        dispatcher->extra_names = { path };
        ASSERT_TRUE(run("main.js"));
        EXPECT_EQ(global("reply"), row.reply);
    }
    dispatcher->extra_scripts.clear();
    dispatcher->extra_names = { "never_sent.js" };
    ASSERT_TRUE(run("main.js"));
    EXPECT_EQ(global("reply"),
        R"({"error":{"message":"InternalError: The script to run never_sent.js was not sent with the execution","type":"InternalError"}})");
}

} // namespace
} // namespace larkspire::rpa::api
