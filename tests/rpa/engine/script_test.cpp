// The script runtime on QuickJS: limits, the module resolver and loader over the execution's own scripts, one
// script to its end (jobs and unhandled rejections included), exceptions as ScriptErrors, and the stop.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpa/engine/context.h"
#include "rpa/engine/script.h"
#include "rpa/engine/time_limit.h"
#include "support/script_engine.h"
#include "support/test_signing.h"

namespace larkspire::rpa::script {
namespace {

using namespace std::chrono_literals;

// The prelude's error classes, as scripts see them.
constexpr char error_classes[] = R"(
    globalThis.UserError = class UserError extends Error { constructor(m) { super(m); this.name = "UserError"; } };
    globalThis.ExecInterrupt = class ExecInterrupt extends Error { constructor(m) { super(m); this.name = "ExecInterrupt"; } };
)";

class ScriptTest : public ::testing::Test {
protected:
    // A runtime over these scripts, with a context in which the error classes are defined.
    void load(test::ScriptEngine::Sources sources, RuntimeLimits limits = {})
    {
        engine.reset();
        stop = std::make_unique<StopSignal>();
        engine.load(std::move(sources), *stop, limits);
        ASSERT_FALSE(HasFatalFailure());
        fresh_context();
    }
    void fresh_context() { engine.fresh_context(error_classes); }
    JSContext* ctx() const { return engine.get(); }

    ScriptResult<> run(std::string_view path) { return engine.run(path); }

    // One script "case{i}.js" per case, from its code.
    template <typename Case> void load_cases(std::vector<Case> const& cases)
    {
        std::vector<std::pair<std::string, std::string>> sources;
        for (std::size_t index = 0; index < cases.size(); ++index)
            sources.emplace_back(case_path(index), cases[index].code);
        load(std::move(sources));
    }
    static std::string case_path(std::size_t index) { return fmt::format("case{}.js", index); }
    // Runs the case's script in a fresh context.
    ScriptResult<> run_case(std::size_t index)
    {
        fresh_context();
        return run(case_path(index));
    }

    // A global expression's value as text (String(value)).
    std::string global(std::string const& expression) { return engine.global(expression); }

    std::unique_ptr<StopSignal> stop; // Outlives the runtime.
    test::ScriptEngine engine;

    void TearDown() override { engine.reset(); }
};

TEST(ResolveModule, RelativeImportsInsideTheScriptsFolderOnly)
{
    std::string const refused = "an import must be a relative path inside the scripts folder";
    struct Case {
        std::string base;
        std::string name;
        std::string expected; // the module name, or "refused"
    };
    for (auto const& row : std::vector<Case> {
             { "main.js", "./lib/util", "lib/util.js" },
             { "main.js", "./lib/util.js", "lib/util.js" },
             { "flows/main.js", "../lib/util.js", "lib/util.js" },
             { "flows/main.js", "./a//b/./c", "flows/a/b/c.js" },
             { "flows/deep/main.js", "../../x.js", "x.js" },
             { "flows/main.js", "./a/../b.js", "flows/b.js" },
             { "main.js", "./A.JS", "A.JS.js" },
             { "main.js", "../x.js", "refused" },
             { "flows/main.js", "./../../x.js", "refused" },
             { "main.js", "x.js", "refused" },
             { "main.js", "/x.js", "refused" },
             { "main.js", ".", "refused" },
             { "main.js", "..", "refused" },
             { "main.js", "", "refused" },
             { "main.js", ".x.js", "refused" },
         }) {
        SCOPED_TRACE(fmt::format("{} from {}", row.name, row.base));
        auto resolved = resolve_module(row.base, row.name);
        if (row.expected == "refused") {
            ASSERT_FALSE(resolved) << *resolved;
            EXPECT_EQ(resolved.error(), refused);
        } else {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, row.expected);
        }
    }
}

TEST_F(ScriptTest, RunsAModuleWithItsRelativeImports)
{
    load({
        { "flows/main.js", "import { twice } from '../lib/util.js'; import './side'; globalThis.out = twice(21);" },
        { "lib/util.js", "export const twice = x => x * 2;" },
        { "flows/side.js", "globalThis.side = 'loaded';" },
    });
    auto ran = run("flows/main.js");
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(global("out"), "42");
    EXPECT_EQ(global("side"), "loaded");
}

TEST_F(ScriptTest, ImportAndScriptErrors)
{
    load({
        { "main.js", "globalThis.ok = 1;" },
        { "bare.js", "import fs from 'fs';" },
        { "escape.js", "import '../outside.js';" },
        { "unsent.js", "import './lib/missing.js';" },
        { "syntax.js", "let = ;" },
        { "imports_syntax.js", "import './syntax.js';" },
        { "await.js", "await Promise.resolve(1);" },
    });
    struct Case {
        std::string path;
        std::string kind;
        std::string message;
    };
    for (auto const& row : std::vector<Case> {
             { "bare.js", "ReferenceError",
                 "Error resolving module 'fs' from 'bare.js': an import must be a relative path inside the scripts "
                 "folder" },
             { "escape.js", "ReferenceError",
                 "Error resolving module '../outside.js' from 'escape.js': an import must be a relative path inside "
                 "the scripts folder" },
             { "unsent.js", "ReferenceError",
                 "Error loading module 'lib/missing.js': the script was not sent with the execution" },
             { "syntax.js", "SyntaxError", "" },
             { "imports_syntax.js", "SyntaxError", "" },
             // This QuickJS has no top-level await: a script that uses it fails as it compiles.
             { "await.js", "SyntaxError", "" },
             { "missing.js", "InternalError", "The script to run missing.js was not sent with the execution" },
         }) {
        SCOPED_TRACE(row.path);
        fresh_context();
        auto ran = run(row.path);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind.name(), row.kind);
        if (!row.message.empty()) {
            EXPECT_EQ(ran.error().message, row.message);
        }
    }
}

TEST_F(ScriptTest, ExceptionsBecomeScriptErrors)
{
    struct Case {
        std::string code;
        ScriptErrorKind kind;
        std::string message;
        bool stack;
    };
    std::vector<Case> const cases {
        { "throw new UserError('x');", ScriptErrorKind::UserError, "x", true },
        { "throw new ExecInterrupt('done');", ScriptErrorKind::ExecInterrupt, "done", true },
        { "throw new TypeError('t');", ScriptErrorKind::TypeError, "t", true },
        { "throw new RangeError('r');", ScriptErrorKind::from_name("RangeError"), "r", true },
        { "throw new Error();", ScriptErrorKind::from_name("Error"), "", true },
        { "const e = new Error('m'); e.name = ''; throw e;", ScriptErrorKind::from_name(""), "m", true },
        { "const e = new Error('m'); e.name = 5; throw e;", ScriptErrorKind::from_name("Error"), "m", true },
        { "const e = new Error('m'); Object.defineProperty(e, 'name', { get() { throw 1; } }); throw e;",
            ScriptErrorKind::from_name("Error"), "m", true },
        { "const e = new Error(); e.message = {}; e.stack = 3; throw e;", ScriptErrorKind::from_name("Error"), "",
            false },
        { "throw 'x';", ScriptErrorKind::from_name("Error"), "x", false },
        { "throw 5;", ScriptErrorKind::from_name("Error"), "5", false },
        { "throw { name: 'UserError', message: 'plain' };", ScriptErrorKind::from_name("Error"), "[object Object]",
            false },
        { "throw { toString() { throw new Error('no'); } };", ScriptErrorKind::from_name("Error"), "(unknown)", false },
        { "throw null;", ScriptErrorKind::from_name("Error"), "null", false },
    };
    load_cases(cases);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].code);
        auto ran = run_case(index);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, cases[index].kind) << ran.error().kind.name();
        EXPECT_EQ(ran.error().message, cases[index].message);
        EXPECT_EQ(ran.error().stack.has_value(), cases[index].stack);
        if (cases[index].stack) {
            EXPECT_TRUE(ran.error().stack->contains(case_path(index))) << *ran.error().stack;
        }
    }
}

TEST_F(ScriptTest, PendingJobsRunAndARejectionWithoutHandlerIsTheScriptsError)
{
    struct Case {
        std::string code;
        std::optional<std::string> error; // "kind: message"
    };
    std::vector<Case> const cases {
        { "Promise.resolve(2).then(v => { globalThis.out = v; });", std::nullopt },
        { "async function main() { await null; throw new UserError('late'); } main();", "UserError: late" },
        { "async function main() { throw new UserError('early'); } main().catch(() => { globalThis.out = 'caught'; });",
            std::nullopt },
        { "Promise.reject(new RangeError('r'));", "RangeError: r" },
        { "const p = Promise.reject(1); Promise.resolve().then(() => p.catch(() => {}));", std::nullopt },
        { "Promise.reject('first'); Promise.reject('second');", "Error: first" },
        // Nothing can settle it; the module has ended, and so has the script.
        { "new Promise(() => {}).then(() => { globalThis.out = 'never'; });", std::nullopt },
        { "(async () => { await new Promise(() => {}); throw new UserError('never'); })();", std::nullopt },
    };
    load_cases(cases);
    for (std::size_t index = 0; index < cases.size(); ++index) {
        SCOPED_TRACE(cases[index].code);
        auto ran = run_case(index);
        if (cases[index].error) {
            ASSERT_FALSE(ran);
            EXPECT_EQ(fmt::format("{}: {}", ran.error().kind, ran.error().message), *cases[index].error);
        } else {
            EXPECT_TRUE(ran) << ran.error().message;
        }
    }
    ASSERT_TRUE(run_case(0));
    EXPECT_EQ(global("out"), "2");
}

TEST_F(ScriptTest, EachContextStartsFresh)
{
    load({
        { "first.js", "import { counter } from './state.js'; counter.n += 1; globalThis.leak = counter.n;" },
        { "state.js", "export const counter = { n: 0 };" },
    });
    ASSERT_TRUE(run("first.js"));
    EXPECT_EQ(global("leak"), "1");
    fresh_context();
    EXPECT_EQ(global("typeof leak"), "undefined");
    // The imported module is evaluated again in the new context, not shared with the old one.
    ASSERT_TRUE(run("first.js"));
    EXPECT_EQ(global("leak"), "1");
}

TEST_F(ScriptTest, ThePreludeIsAStrictGlobalScriptNamedEvalScript)
{
    load({ { "main.js", "globalThis.seen = typeof helper;" } });
    auto sloppy = run_prelude(ctx(), "undeclared = 1;");
    ASSERT_FALSE(sloppy);
    EXPECT_EQ(sloppy.error().kind.name(), "ReferenceError");
    auto thrown
        = run_prelude(ctx(), "function helper() { throw new Error('p'); } globalThis.helper = helper; helper();");
    ASSERT_FALSE(thrown);
    ASSERT_TRUE(thrown.error().stack);
    EXPECT_TRUE(thrown.error().stack->contains("eval_script:")) << *thrown.error().stack;
    // Its globals are what the script sees.
    ASSERT_TRUE(run("main.js"));
    EXPECT_EQ(global("seen"), "function");
}

TEST_F(ScriptTest, APreludeGivesTheSameResultInEveryFreshContext)
{
    // The first context compiles a prelude; the later ones evaluate what that compilation kept.
    struct Case {
        char const* name;
        std::string code;
        std::string stack_part; // What the error's stack names, if anything.
    };
    std::vector<Case> const cases {
        { "defines globals", "let hidden = 40; globalThis.answer = () => hidden + 2; var counted = 1;", "" },
        { "throws with a stack", "function helper() {\n  throw new UserError('from the prelude');\n}\nhelper();",
            "at helper (eval_script:2)" },
        { "a syntax error", "let = = 1;", "" },
        { "sloppy code refused", "undeclared = 1;", "(eval_script)" },
    };
    load({ { "main.js", "globalThis.seen = typeof answer === 'function' ? answer() : 'none';" } });
    for (auto const& row : cases) {
        SCOPED_TRACE(row.name);
        std::optional<ScriptResult<>> first;
        std::optional<std::string> first_seen;
        for (int round = 0; round < 3; ++round) {
            fresh_context();
            auto ran = run_prelude(ctx(), row.code);
            ASSERT_TRUE(run("main.js"));
            auto const seen = global("seen");
            if (!first) {
                first = std::move(ran);
                first_seen = seen;
                continue;
            }
            EXPECT_EQ(ran, *first);
            EXPECT_EQ(seen, *first_seen);
        }
        if (!row.stack_part.empty()) {
            ASSERT_FALSE(*first);
            EXPECT_TRUE(first->error().stack.value_or("").contains(row.stack_part))
                << first->error().stack.value_or("");
        }
    }
}

TEST_F(ScriptTest, CompileOnlyChecksSyntaxWithoutRunning)
{
    load({
        { "main.js", "import './other.js'; globalThis.ran = true;" },
        { "other.js", "globalThis.imported = true;" },
        { "bad.js", "let = ;" },
        { "imports_unsent.js", "import './unsent.js';" },
    });
    auto compiled = compile_script(ctx(), engine.scripts(), "main.js");
    EXPECT_TRUE(compiled) << compiled.error().message;
    EXPECT_EQ(global("typeof ran"), "undefined");
    EXPECT_EQ(global("typeof imported"), "undefined");
    // This QuickJS loads the imports of a module as it compiles it.
    auto unsent = compile_script(ctx(), engine.scripts(), "imports_unsent.js");
    ASSERT_FALSE(unsent);
    EXPECT_EQ(unsent.error().message, "Error loading module 'unsent.js': the script was not sent with the execution");
    auto bad = compile_script(ctx(), engine.scripts(), "bad.js");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind.name(), "SyntaxError");
    auto missing = compile_script(ctx(), engine.scripts(), "missing.js");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "The script to run missing.js was not sent with the execution");
}

TEST_F(ScriptTest, LimitsEndRunawayScriptsWithoutACrash)
{
    load(
        {
            { "recurse.js", "function f() { return f() + 1; } f();" },
            { "allocate.js", "const a = []; for (;;) a.push('x'.repeat(4096));" },
            { "fine.js", "globalThis.ok = [1, 2, 3].length;" },
        },
        RuntimeLimits { .memory_bytes = 32 * 1024 * 1024, .stack_bytes = 1024 * 1024 });
    auto recursed = run("recurse.js");
    ASSERT_FALSE(recursed);
    EXPECT_EQ(recursed.error().kind, ScriptErrorKind::InternalError);
    EXPECT_EQ(recursed.error().message, "stack overflow");

    fresh_context();
    auto allocated = run("allocate.js");
    ASSERT_FALSE(allocated);
    EXPECT_EQ(allocated.error().kind, ScriptErrorKind::InternalError);
    EXPECT_EQ(allocated.error().message, "out of memory");

    // The runtime goes on serving fresh contexts.
    fresh_context();
    ASSERT_TRUE(run("fine.js"));
    EXPECT_EQ(global("ok"), "3");
}

TEST_F(ScriptTest, TheRuntimeHasTheExecutionLimits)
{
    EXPECT_EQ(RuntimeLimits {}.memory_bytes, 512u * 1024 * 1024);
    EXPECT_EQ(RuntimeLimits {}.stack_bytes, 4u * 1024 * 1024);
    load({ { "main.js", "" } });
    JSMemoryUsage usage {};
    JS_ComputeMemoryUsage(engine.runtime(), &usage);
    EXPECT_EQ(usage.malloc_limit, 536870912);
}

TEST_F(ScriptTest, AStopFromAnotherThreadEndsABusyScript)
{
    for (std::string path : { "loop.js", "catching.js", "jobs.js" }) {
        SCOPED_TRACE(path);
        load({
            { "loop.js", "for (;;) {}" },
            { "catching.js", "for (;;) { try { for (;;) {} } catch (e) { globalThis.caught = true; } }" },
            { "jobs.js", "function again() { Promise.resolve().then(again); } again();" },
        });
        std::jthread stopper([this] {
            std::this_thread::sleep_for(50ms);
            stop->stop();
        });
        auto ran = run(path);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, ScriptErrorKind::InternalError);
        EXPECT_EQ(ran.error().message, "interrupted");
        EXPECT_EQ(global("typeof caught"), "undefined");
    }
}

TEST(ScriptTimeLimit, TheTimeLimitStopsALoopingScript)
{
    test::TestSigner signer;
    auto scripts = std::make_shared<ScriptSet>(signer.verified({ { "main.js", "for (;;) {}" } }));
    RpaContext::Parts parts;
    parts.execution_id = "e1";
    auto context = std::make_shared<RpaContext>(std::move(parts));
    auto runtime = ScriptRuntime::create(scripts, context->stop_signal());
    ASSERT_TRUE(runtime);
    {
        auto script_context = (*runtime)->new_context();
        ASSERT_TRUE(script_context);
        auto limit = TimeLimit::start(context, 100ms);
        ASSERT_TRUE(limit) << limit.error().message;
        auto ran = run_script(script_context->get(), *scripts, "main.js");
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().message, "interrupted");
    }
    EXPECT_EQ(context->stop_reason(), StopReason::TimeLimit);
}

TEST(ScriptErrorKind, NamesAndKinds)
{
    for (auto kind : { ScriptErrorKind::UserError, ScriptErrorKind::ExecutionStopped, ScriptErrorKind::ExecInterrupt,
             ScriptErrorKind::InternalError, ScriptErrorKind::TypeError }) {
        ScriptErrorKind const known(kind);
        EXPECT_EQ(ScriptErrorKind::from_name(known.name()), known);
    }
    EXPECT_EQ(ScriptErrorKind::from_name("usererror").known(), ScriptErrorKind::Other);
    EXPECT_EQ(fmt::format("{}", ScriptErrorKind::from_name("RangeError")), "RangeError");
    EXPECT_EQ(engine_error("no context"),
        (ScriptError { "QuickJS: no context", std::nullopt, ScriptErrorKind::InternalError }));
}

} // namespace
} // namespace larkspire::rpa::script
