// The script prelude in the real engine, behind the real host function, with a host that records every call and
// keeps a scripted clock: what scripts can see, what each wrapper sends, the loop and LoopTimer arithmetic, the
// title checks, and the browser element API.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/prelude.h"
#include "rpa/engine/script.h"
#include "support/script_engine.h"
#include "support/test_signing.h"

namespace larkspire::rpa {
namespace {

struct Call {
    std::string name;
    Json args;
};

// Records each call; `now` reads a clock that only `wait` and `sleep` move, in whole milliseconds so that sums of
// tenths come out exact; other answers are the test's.
class RecordingHost final : public api::Dispatcher {
public:
    api::CallResult dispatch(RpaContext&, api::HostCall const& call) override
    {
        Json args(std::vector<Json>(call.args.begin(), call.args.end()));
        calls.push_back(Call { std::string(call.name), args });
        if (auto answer = answers.find(std::string(call.name)); answer != answers.end())
            return answer->second(args);
        if (call.name == "cmdctrl")
            return Json("ctrl");
        if (call.name == "now")
            return Json(double(clock_ms) / 1000);
        if (call.name == "wait" || call.name == "sleep")
            clock_ms += std::llround(args.at(0).get<double>() * 1000);
        return std::nullopt;
    }

    std::vector<Call> calls;
    std::int64_t clock_ms = 0;
    std::map<std::string, std::function<api::CallResult(Json const&)>> answers;
};

class PreludeTest : public ::testing::Test {
protected:
    PreludeTest()
    {
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    // A runtime over the scripts and a context prepared as a script's: __host, then the prelude.
    void SetUp() override { load({}); }
    void load(test::ScriptEngine::Sources sources)
    {
        engine.load(std::move(sources), context->stop_signal());
        ASSERT_FALSE(HasFatalFailure());
        engine.bind(context, host, prelude());
    }

    // The engine goes before the execution context whose stop signal its runtime watches.
    void TearDown() override { engine.reset(); }

    std::string global(std::string const& expression) { return engine.global(expression); }
    std::string outcome(std::string const& statements) { return engine.outcome(statements); }
    // The calls made since `from`, as "name[args]" with the JSON of the arguments.
    std::vector<std::string> calls_since(std::size_t from) const
    {
        std::vector<std::string> result;
        for (std::size_t index = from; index < host->calls.size(); ++index)
            result.push_back(host->calls[index].name + json::dump(host->calls[index].args));
        return result;
    }
    Json last_args(std::string_view name) const
    {
        for (auto call = host->calls.rbegin(); call != host->calls.rend(); ++call) {
            if (call->name == name)
                return call->args;
        }
        return Json();
    }

    test::ScriptEngine engine;
    std::shared_ptr<RpaContext> context;
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
};

TEST_F(PreludeTest, ScriptsSeeTheGlobalsButNeitherTheHostNorItsCall)
{
    EXPECT_EQ(calls_since(0), std::vector<std::string> { "cmdctrl[]" }) << "the prelude called the host while loading";
    for (std::string name : { "__host", "call", "host", "replyClasses", "now" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(global(fmt::format("typeof {}", name)), "undefined");
        EXPECT_EQ(global(fmt::format("'{}' in globalThis", name)), "false");
    }
    EXPECT_EQ(global("CMDCTRL"), "ctrl");
    EXPECT_EQ(global("Object.values(OS).join()"), "WINDOWS,MACOS,LINUX");
    EXPECT_EQ(
        global("[log, window, clipboard, browser, OS, Re, OPTIONAL_TEXT, OPTIONAL_TEXT.type].every(Object.isFrozen)"),
        "true");
    EXPECT_EQ(global("Re.NOTSTARTSWITH"), "does not start with");
    EXPECT_EQ(outcome("log.info = null;"), "TypeError: 'info' is read-only");
    // The error classes name themselves, and ExecutionStopped is a UserError.
    EXPECT_EQ(global("[new UserError('m'), new ExecutionStopped('m'), new InternalError('m'), new ExecInterrupt('m')]"
                     ".map(String).join()"),
        "UserError: m,ExecutionStopped: m,InternalError: m,ExecInterrupt: m");
    EXPECT_EQ(global("new ExecutionStopped() instanceof UserError"), "true");
}

TEST_F(PreludeTest, LogSendsTheTextOfEachKindOfMessageAndTheCallersStack)
{
    load({ { "main.js", "\n\nlog.info('from the script');" } });
    ASSERT_TRUE(engine.run("main.js"));
    Json const args = last_args("log");
    EXPECT_EQ(args[0], "info");
    EXPECT_EQ(args[1], "from the script");
    // The host finds the script's line in the stack, past the prelude's own frames.
    EXPECT_NE(args[2].get<std::string>().find("main.js:3"), std::string::npos) << args[2];
    EXPECT_NE(args[2].get<std::string>().find("eval_script"), std::string::npos) << args[2];

    struct Case {
        std::string message;
        std::string text;
    };
    for (auto const& row : std::vector<Case> {
             { "'plain'", "plain" },
             { "({ a: 1 })", R"({"a":1})" },
             { "[1, 'b']", R"([1,"b"])" },
             { "(() => { const o = {}; o.self = o; return o; })()", "[object Object]" },
             { "({ big: 1n })", "[object Object]" },
             { "5", "5" },
             { "null", "null" },
             { "undefined", "undefined" },
         }) {
        SCOPED_TRACE(row.message);
        ASSERT_EQ(outcome(fmt::format("log.warning({});", row.message)), "undefined");
        EXPECT_EQ(last_args("log"), Json::array({ "warning", row.text, last_args("log")[2] }));
    }
    ASSERT_EQ(outcome("log.error(new RangeError('m'));"), "undefined");
    std::string const text = last_args("log")[1];
    EXPECT_TRUE(text.starts_with("RangeError: m\n    at ")) << text;
    EXPECT_NE(text.back(), '\n');

    ASSERT_EQ(
        outcome("log.at('debug', 'x'); log.deduplicated('info', 'y'); log.deduplicated('info', 'z', { key: 'k' });"),
        "undefined");
    EXPECT_EQ(host->calls[host->calls.size() - 3].args[0], "debug");
    EXPECT_EQ(host->calls[host->calls.size() - 2].name, "logDeduplicated");
    EXPECT_EQ(host->calls[host->calls.size() - 2].args[2], Json::object());
    EXPECT_EQ(host->calls[host->calls.size() - 1].args[2], Json({ { "key", "k" } }));
    EXPECT_TRUE(host->calls[host->calls.size() - 1].args[3].is_string());
}

TEST_F(PreludeTest, EachWrapperSendsItsArgumentsInTheirShape)
{
    struct Case {
        std::string call;
        std::string sent;
    };
    for (auto const& row : std::vector<Case> {
             { "click(10, 20)", R"(click[[10,20],{}])" },
             { "click()", R"(click[null,{}])" },
             { "click({ x: 1, y: 2 }, { button: MouseButton.SECONDARY })",
                 R"(click[{"x":1,"y":2},{"button":"SECONDARY"}])" },
             { "move(1, 2, { duration: 0.5 })", R"(move[[1,2],{"duration":0.5}])" },
             { "drag(undefined)", R"(drag[null,{}])" },
             { "input('k', { type: 'number' })", R"(input["k",{"type":["number"]}])" },
             { "input('k')", R"(input["k",{}])" },
             { "config('k', { type: [['string'], 'number'], allowMissing: true })",
                 R"(config["k",{"allowMissing":true,"type":["string","number"]}])" },
             { "config('k', OPTIONAL_TEXT)", R"(config["k",{"allowMissing":true,"type":["string","undefined"]}])" },
             { "input('k', [ 'boolean', true, false ])", R"(input["k",[["boolean"],true,false]])" },
             { "output('k')", R"(output["k",null,{}])" },
             { "output('k', 0, { allowEmpty: true })", R"(output["k",0,{"allowEmpty":true}])" },
             { "message('hello')", R"(message["hello",{}])" },
             { "checklist('a', 'done')", R"(checklist["a","done",null])" },
             { "progress('half')", R"(progress["half"])" },
             { "sleep(2)", R"(sleep[2])" },
             { "scroll()", R"(scroll[null])" },
             { "write('x')", R"(write["x",{}])" },
             { "press('enter', { method: PressMethod.DOWN })", R"(press["enter",{"method":"DOWN"}])" },
             { "hotkey(['ctrl', 'c'])", R"(hotkey[["ctrl","c"]])" },
             { "imgLocate('needle')", R"(imgLocate["needle",{}])" },
             { "imgLocateVisionAll('OK', { timeout: 2 })", R"(imgLocateVisionAll["OK",{"timeout":2}])" },
             { "createScreenshot()", R"(createScreenshot[null,{}])" },
             { "pixel([3, 4])", R"(pixel[[3,4]])" },
             { "clipboard.set()", R"(clipboardSet[null])" },
             { "clipboard.get({ allowMissing: true })", R"(clipboardGet[{"allowMissing":true}])" },
             { "credential('mail', 'password')", R"(credential["mail","password",{}])" },
             { "createTmpFile('aGk=', 'txt')", R"(createTmpFile["aGk=","txt",{}])" },
             { "setDefaultArea()", R"(setDefaultArea[null,{}])" },
             { "setDefaultArea([0, 0, 10, 10], { logMessage: false })",
                 R"(setDefaultArea[[0,0,10,10],{"logMessage":false}])" },
             { "getDefaultArea()", R"(getDefaultArea[])" },
             { "whichOs()", R"(whichOs[])" },
             { "window.maximize()", R"(windowMaximize[])" },
             { "browser.getPageHtml()", R"(browserPageHtml[{}])" },
         }) {
        SCOPED_TRACE(row.call);
        std::size_t const before = host->calls.size();
        std::string const result = outcome(row.call + ";");
        EXPECT_EQ(calls_since(before), std::vector<std::string> { row.sent }) << result;
    }
}

TEST_F(PreludeTest, RepliesBecomeValuesOrTheMatchingErrors)
{
    host->answers["windowBox"] = [](Json const&) -> api::CallResult { return Json({ { "x", 1 } }); };
    host->answers["clipboardGet"]
        = [](Json const&) -> api::CallResult { return api::user_error("Geen tekst gevonden op het klembord"); };
    host->answers["position"] = [](Json const&) -> api::CallResult { return api::type_error("position: bad"); };
    host->answers["pixel"] = [](Json const&) -> api::CallResult { return api::stopped(); };
    EXPECT_EQ(outcome("return JSON.stringify(window.box());"), R"({"x":1})");
    EXPECT_EQ(outcome("return window.clearTargetApp();"), "undefined");
    EXPECT_EQ(outcome("clipboard.get();"), "UserError: Geen tekst gevonden op het klembord");
    EXPECT_EQ(outcome("position();"), "TypeError: position: bad");
    EXPECT_EQ(outcome("try { pixel([0, 0]); } catch (e) { return e instanceof ExecutionStopped && e instanceof "
                      "UserError ? e.message : 'no'; }"),
        "Uitvoering gestopt door gebruiker");
    EXPECT_EQ(outcome("fail();"), "UserError: Manual failure");
    EXPECT_EQ(outcome("fail('Het formulier is leeg');"), "UserError: Het formulier is leeg");

    // A reply type the prelude does not know: through a __host of the test's own.
    engine.fresh_context();
    global(R"(globalThis.__host = (name) => name === "cmdctrl" ? '{"value":"ctrl"}'
        : '{"error":{"message":"odd","type":"SomethingElse"}}';)");
    ASSERT_TRUE(script::run_prelude(engine.get(), *prelude()));
    EXPECT_EQ(outcome("whichOs();"), "InternalError: odd");
    EXPECT_EQ(global("typeof __host"), "undefined");
}

TEST_F(PreludeTest, LoopCallsAtLeastOnceAndChecksWhatTheCallbackReturns)
{
    struct Case {
        std::string statements;
        std::string result;
    };
    for (auto const& row : std::vector<Case> {
             { "let n = 0; const r = loop(0, () => { n++; return false; }); return `${r} ${n}`;", "false 1" },
             { "let n = 0; const r = loop(-5, () => { n++; return true; }); return `${r} ${n}`;", "true 1" },
             { "loop(1, () => []);", "TypeError: loop: the callback must return true or false, not object" },
             { "loop(1, () => null);", "TypeError: loop: the callback must return true or false, not null" },
             { "loop(1, () => {});", "TypeError: loop: the callback must return true or false, not undefined" },
             { "loop(1, () => 1);", "TypeError: loop: the callback must return true or false, not number" },
         }) {
        SCOPED_TRACE(row.statements);
        EXPECT_EQ(outcome(row.statements), row.result);
    }
    EXPECT_EQ(last_args("log")[1], "Starting loop for 1 seconds (minimum=0.1, delay=0)");

    // On the scripted clock: every 0.25 s until the end, the last call just at it.
    host->clock_ms = 0;
    std::size_t const before = host->calls.size();
    EXPECT_EQ(outcome("let n = 0; const r = loop(1, () => { n++; return false; }, { iterationMinimumSeconds: 0.25 }); "
                      "return `${r} ${n}`;"),
        "false 5");
    std::vector<std::string> waits;
    for (auto const& call : calls_since(before)) {
        if (call.starts_with("wait") || call.starts_with("checkpoint"))
            waits.push_back(call);
    }
    EXPECT_EQ(waits,
        (std::vector<std::string> { "checkpoint[]", "wait[0.25]", "checkpoint[]", "wait[0.25]", "checkpoint[]",
            "wait[0.25]", "checkpoint[]", "wait[0.25]", "checkpoint[]" }));
    EXPECT_EQ(last_args("log")[0], "debug");
    EXPECT_EQ(last_args("log")[1], "Loop completed after 1.00 seconds. Result: false");

    // The delay wins over the minimum; a slow callback leaves nothing to wait.
    std::size_t const delayed = host->calls.size();
    ASSERT_EQ(outcome("let n = 0; loop(10, () => ++n === 2, { iterationDelaySeconds: 0.5 });"), "undefined");
    auto const delayed_calls = calls_since(delayed);
    EXPECT_EQ(std::count_if(delayed_calls.begin(), delayed_calls.end(),
                  [](std::string const& call) { return call.starts_with("wait"); }),
        1);
    EXPECT_NE(std::find(delayed_calls.begin(), delayed_calls.end(), "wait[0.5]"), delayed_calls.end());
    std::size_t const slow = host->calls.size();
    ASSERT_EQ(outcome("let n = 0; loop(10, () => { sleep(1); return ++n === 2; });"), "undefined");
    for (auto const& call : calls_since(slow))
        EXPECT_FALSE(call.starts_with("wait")) << call;
}

TEST_F(PreludeTest, LoopTimerMovesTheLoopsEndOnTheScriptedClock)
{
    // A loop of up to 10 s with a timer; `step` runs in each call with its number n, pushing into `seen`, and
    // returns true to end the loop. Gives what was seen.
    auto const timed_loop = [this](std::string const& step) {
        host->clock_ms = 0;
        return outcome(fmt::format(R"(
            const timer = new LoopTimer();
            const seen = [];
            let n = 0;
            loop(10, () => {{ n++; {} return false; }}, {{ loopTimer: timer, iterationMinimumSeconds: 0 }});
            return seen.join();)",
            step));
    };
    // Pause 3 s (the end moves by 3), extend by 5, restart from now, then a new time-out of 1 s.
    EXPECT_EQ(timed_loop(R"(
        seen.push(timer.remaining());
        if (n === 1) { timer.pause(); sleep(3); timer.resume(); }
        else if (n === 2) timer.extend(5);
        else if (n === 3) timer.restart();
        else if (n === 4) timer.setTimeout(1);
        else return true;)"),
        "10,10,15,10,1");
    // A pause that runs across an iteration counts up to the iteration's end and goes on from there.
    EXPECT_EQ(timed_loop(R"(
        if (n === 1) { timer.pause(); sleep(2); return false; }
        seen.push(timer.remaining());
        if (n === 2) { sleep(1); timer.resume(); return false; }
        return true;)"),
        "10,10");
    // whilePaused resumes even when its callback throws; reset forgets every request.
    EXPECT_EQ(timed_loop(R"(
        seen.push(timer.remaining());
        if (n === 1) { try { timer.whilePaused(() => { sleep(4); throw new Error('x'); }); } catch (e) {} }
        else if (n === 2) { timer.extend(100); timer.restart(); timer.reset(); }
        else return true;)"),
        "10,10,10");
    // Only the loop reaches the timer's end and requests.
    EXPECT_EQ(global("Object.getOwnPropertySymbols(LoopTimer.prototype).length + Object.getOwnPropertyNames(new "
                     "LoopTimer()).length"),
        "0");
}

TEST_F(PreludeTest, TitleChecksRefuseBadTextsAndConditionsBeforeAnyHostCall)
{
    struct Case {
        std::string call;
        std::string error;
    };
    for (auto const& row : std::vector<Case> {
             { "window.titleCheck('')", "TypeError: Missing text" },
             { "window.titleCheck()", "TypeError: Missing text" },
             { "window.titleCheck(new RegExp(''), { condition: Re.MATCH })", "TypeError: Missing text" },
             { "window.titleCheck('x', { condition: 'is' })", "TypeError: Invalid condition" },
             { "window.titleAssert(/x/)", "TypeError: text is regex, but condition is not MATCH or NOTMATCH" },
             { "window.open('x', { condition: Re.NOTMATCH })",
                 "TypeError: Condition is MATCH or NOTMATCH, but text is not regex" },
             { "window.open(/x/, { condition: Re.MATCH, ignoreCase: true })",
                 "TypeError: Condition is MATCH or NOTMATCH, but ignoreCase is true" },
             { "window.moveAside(/x/)", "TypeError: window.moveAside: text must be a string" },
             { "window.moveAside('x', { condition: Re.NOTIS })",
                 "TypeError: window.moveAside: condition must be IS, CONTAINS, STARTSWITH or ENDSWITH" },
             { "window.moveAside('', { condition: Re.IS })", "TypeError: Missing text" },
         }) {
        SCOPED_TRACE(row.call);
        std::size_t const before = host->calls.size();
        EXPECT_EQ(outcome(row.call + ";"), row.error);
        EXPECT_EQ(calls_since(before), std::vector<std::string> {});
    }
}

TEST_F(PreludeTest, TitleFunctionsCompareTheForegroundTitleAndTheWindowList)
{
    host->answers["windowTitle"] = [](Json const&) -> api::CallResult { return Json("Facturen - Boekhouding"); };
    host->answers["windowList"] = [](Json const&) -> api::CallResult {
        return Json::array({
            { { "id", 7 }, { "title", "Mail" }, { "pid", 1 }, { "app", "mail" } },
            { { "id", 8 }, { "title", "facturen 2024" }, { "pid", 2 }, { "app", "sheet" } },
            { { "id", 9 }, { "title", "Facturen oud" }, { "pid", 3 }, { "app", "sheet" } },
        });
    };
    struct Case {
        std::string call;
        std::string result;
    };
    for (auto const& row : std::vector<Case> {
             { "return window.titleCheck('Facturen');", "true" },
             { "return window.titleCheck('facturen');", "false" },
             { "return window.titleCheck('FACTUREN', { ignoreCase: true });", "true" },
             { "return window.titleCheck('Boekhouding', { condition: Re.ENDSWITH });", "true" },
             { "return window.titleCheck('Boek', { condition: Re.NOTCONTAINS });", "false" },
             { "return window.titleCheck(/^F.*g$/g, { condition: Re.MATCH }) && window.titleCheck(/^F.*g$/g, { "
               "condition: Re.MATCH });",
                 "true" },
             { "return window.titleCheck(/Mail/, { condition: Re.NOTMATCH });", "true" },
             { "window.titleAssert('Mail', { timeout: 0 });", "InternalError: Kan scherm 'Mail' niet vinden" },
             { "return window.open('Facturen', { ignoreCase: true });", "true" },
             { "window.open('Agenda');", "UserError: Agenda moet geopend zijn" },
             { "return window.open('Agenda', { allowMissing: true });", "false" },
         }) {
        SCOPED_TRACE(row.call);
        EXPECT_EQ(outcome(row.call), row.result);
    }
    ASSERT_EQ(outcome("window.open('Facturen', { ignoreCase: true });"), "undefined");
    EXPECT_EQ(last_args("windowActivate"), Json::array({ 8 }));
    EXPECT_EQ(host->calls[host->calls.size() - 2].args[1],
        "Found 2 windows matching 'Facturen', using 'facturen 2024' of 'sheet'");

    // A check with a time-out waits 0.1 s, then loops on the execution clock until it runs out.
    host->clock_ms = 0;
    std::size_t const before = host->calls.size();
    EXPECT_EQ(outcome("return window.titleCheck('Mail', { timeout: 1 });"), "false");
    auto const sent = calls_since(before);
    ASSERT_GE(sent.size(), 4u);
    EXPECT_EQ(sent[1], "windowTitle[]");
    EXPECT_EQ(sent[2], "wait[0.1]");
    EXPECT_EQ(host->calls[before + 3].args[1], "Starting loop for 1 seconds (minimum=0.1, delay=0)");
    EXPECT_EQ(last_args("log")[1], "Window title starts with 'Mail': false");

    std::size_t const asserted = host->calls.size();
    EXPECT_EQ(outcome("window.titleAssert('Facturen');"), "undefined");
    EXPECT_EQ(calls_since(asserted).back(), "windowSetDefaultArea[]");
    EXPECT_EQ(outcome("window.moveAside('Mail', { ignoreCase: true });"), "undefined");
    EXPECT_EQ(last_args("windowMoveAside"), Json::array({ "mail", "starts with", true }));
}

TEST_F(PreludeTest, RemoveDiacritics)
{
    EXPECT_EQ(global("removeDiacritics('Crème brûlée à Zürich, Ångström')"), "Creme brulee a Zurich, Angstrom");
    EXPECT_EQ(global("[removeDiacritics(), removeDiacritics(null), removeDiacritics('')].join('|')"), "||");
    EXPECT_EQ(global("removeDiacritics(0)"), "0");
}

TEST_F(PreludeTest, BrowserQueriesWaitForOneElementAndSendTheExtensionsShapes)
{
    Json elements = Json::array();
    host->answers["browserCode"] = [&elements](Json const& args) -> api::CallResult {
        if (args[0] == "querySelectorAll" || args[0] == "queryText")
            return elements;
        if (args[0] == "getPageInfo")
            return Json({ { "url", "https://example.org/" }, { "title", "Example" } });
        if (args[0] == "getAttribute")
            return Json();
        return Json({ { "elementId", args[1] }, { "tagName", "BUTTON" } });
    };
    Json const button
        = { { "elementId", "e1" }, { "tagName", "BUTTON" }, { "id", "ok" }, { "text", std::string(101, 'x') },
              { "dimensions", { { "x", 10 }, { "y", 20 }, { "width", 30 }, { "height", 40 } } } };

    elements = Json::array({ button });
    host->clock_ms = 0;
    std::size_t before = host->calls.size();
    EXPECT_EQ(
        outcome(
            "const b = browser.querySelector('#ok'); return `${b.dimensions.centerX},${b.dimensions.centerY} ${b}`;"),
        fmt::format("25,40 BrowserElement(id=ok, tagName=BUTTON, text='{}...')", std::string(100, 'x')));
    EXPECT_EQ(calls_since(before),
        (std::vector<std::string> {
            "now[]", "checkpoint[]", R"(browserCode["querySelectorAll",[null,"#ok",null],null])" }));

    // Two matches are an error only once the time-out has passed; it counts execution time.
    elements = Json::array({ button, button });
    host->clock_ms = 0;
    before = host->calls.size();
    EXPECT_EQ(outcome("browser.querySelector('#ok', { timeout: 1, filter: ElementFilter.notHidden() });"),
        "InternalError: Multiple elements found for selector: #ok");
    auto const sent = calls_since(before);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "wait[0.1]"), 10);
    EXPECT_EQ(sent[2], R"(browserCode["querySelectorAll",[null,"#ok",{"hidden":false}],null])");

    // A text query for a number sends its text; finding nothing asks the selector alone once more.
    elements = Json::array();
    before = host->calls.size();
    EXPECT_EQ(outcome("return browser.queryText(42, 'td', { timeout: 0, allowMissing: true });"), "undefined");
    EXPECT_EQ(calls_since(before).back(), R"(browserCode["querySelectorAll",[null,"td",null],null])");
    EXPECT_EQ(calls_since(before)[2],
        R"(browserCode["queryText",[null,"42",{"caseSensitive":true,"includesText":false,"regex":false,"selector":"td","textType":"innerText"},null],null])");
    EXPECT_EQ(outcome("browser.queryText('x', 'td', { timeout: 0 });"), "InternalError: Element not found for text: x");
    before = host->calls.size();
    EXPECT_EQ(outcome("browser.queryTextAll('x', 'td', { regex: true, includesText: true });"),
        "TypeError: Cannot use regex with includesText");
    EXPECT_EQ(calls_since(before), std::vector<std::string> {});

    // Hidden elements are logged once per query description, never when the filter says what it wants.
    elements = Json::array({ button, Json({ { "elementId", "e2" }, { "hidden", true } }) });
    before = host->calls.size();
    EXPECT_EQ(outcome("const all = browser.querySelectorAll('button'); browser.querySelectorAll('button'); "
                      "browser.querySelectorAll('button', { filter: { hidden: true } }); "
                      "return `${all instanceof BrowserElementCollection} ${all.where({ hidden: true }).length} "
                      "${all.where({ hidden: true }) instanceof BrowserElementCollection} ${all.first().elementId} "
                      "${all.last().elementId}`;"),
        "true 1 true e1 e2");
    std::vector<std::string> logged;
    for (std::size_t index = before; index < host->calls.size(); ++index) {
        if (host->calls[index].name == "log")
            logged.push_back(host->calls[index].args[1]);
    }
    EXPECT_EQ(logged,
        std::vector<std::string> {
            "Hidden element returned by query (1 of 2, set filter.hidden to silence): selector: button" });

    // Element methods send the element's id and give fresh elements or plain answers.
    EXPECT_EQ(
        outcome(
            "const b = new BrowserElement({ elementId: 'e9' }); return `${b.click().elementId} ${b.getAttribute('x')} "
            "${browser.getTitle()}`;"),
        "e9 undefined Example");
    EXPECT_EQ(last_args("browserCode"), Json::array({ "getPageInfo", Json::array(), 5 }));
    EXPECT_EQ(outcome("new BrowserElement({ elementId: 'e9' }).parent({ filter: ElementFilter.inViewport(false) });"),
        "undefined");
    host->answers["browserCode"] = [](Json const&) -> api::CallResult { return Json(); };
    EXPECT_EQ(
        outcome("new BrowserElement({ elementId: 'e9' }).nextSibling();"), "InternalError: Next sibling not found");
    EXPECT_EQ(last_args("browserCode"), Json::array({ "nextSibling", Json::array({ "e9", nullptr }), nullptr }));
}

TEST_F(PreludeTest, BrowserStartCallsTheInstallFunctionOnlyWhenNoConnectedBrowserHasTheTab)
{
    bool connected = true;
    host->answers["browserStart"] = [&connected](Json const& args) -> api::CallResult {
        return Json(args.size() > 1 && args[1] == "connectedBrowsers" ? connected : true);
    };
    std::size_t before = host->calls.size();
    EXPECT_EQ(outcome("let called = false; browserStart({ patterns: ['x'], installActiveWindow: () => { called = true; "
                      "} }); return called;"),
        "false");
    EXPECT_EQ(
        calls_since(before), std::vector<std::string> { R"(browserStart[{"patterns":["x"]},"connectedBrowsers"])" });
    connected = false;
    before = host->calls.size();
    EXPECT_EQ(outcome("let called = false; browserStart({ patterns: ['x'], installActiveWindow: () => { called = true; "
                      "} }); return called;"),
        "true");
    auto const sent = calls_since(before);
    EXPECT_EQ(sent.back(), R"(browserStart[{"installActiveWindow":true,"patterns":["x"]},"otherBrowsers"])");
    before = host->calls.size();
    EXPECT_EQ(outcome("browserStart({ installActiveWindow: false });"), "undefined");
    EXPECT_EQ(calls_since(before), std::vector<std::string> { R"(browserStart[{"installActiveWindow":false}])" });
}

} // namespace
} // namespace larkspire::rpa
