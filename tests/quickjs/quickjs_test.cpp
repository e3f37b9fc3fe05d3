// The engine as the execution engine uses it: limits, a host function speaking JSON text, modules,
// the interrupt handler and exceptions read back as text.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

extern "C" {
#include <quickjs.h>
}

namespace {

struct FreeRuntime {
    void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
struct FreeContext {
    void operator()(JSContext* context) const { JS_FreeContext(context); }
};

struct Engine {
    std::unique_ptr<JSRuntime, FreeRuntime> runtime { JS_NewRuntime() };
    std::unique_ptr<JSContext, FreeContext> context;

    Engine()
    {
        JS_SetMemoryLimit(runtime.get(), 64 * 1024 * 1024);
        JS_SetMaxStackSize(runtime.get(), 1024 * 1024);
        context.reset(JS_NewContext(runtime.get()));
    }

    std::string take_string(JSValue value)
    {
        char const* text = JS_ToCString(context.get(), value);
        std::string result = text ? text : "";
        JS_FreeCString(context.get(), text);
        JS_FreeValue(context.get(), value);
        return result;
    }

    // The pending exception as "Name: message"; a null exception is what the memory limit leaves.
    std::string exception_text()
    {
        JSValue exception = JS_GetException(context.get());
        if (JS_IsNull(exception))
            return "out of memory";
        return take_string(exception);
    }

    // Evaluates and returns the result as text, or "threw: <exception>".
    std::string eval(std::string const& code, int flags = JS_EVAL_TYPE_GLOBAL)
    {
        JSValue result = JS_Eval(context.get(), code.c_str(), code.size(), "<test>", flags);
        if (JS_IsException(result))
            return "threw: " + exception_text();
        return take_string(result);
    }
};

// host(jsonText) -> jsonText: echoes the request wrapped in {"echo": ...}.
JSValue host_function(JSContext* context, JSValueConst, int argc, JSValueConst* argv)
{
    if (argc != 1 || !JS_IsString(argv[0]))
        return JS_ThrowTypeError(context, "host: expected one string");
    char const* request = JS_ToCString(context, argv[0]);
    std::string reply = std::string(R"({"echo":)") + request + "}";
    JS_FreeCString(context, request);
    return JS_NewStringLen(context, reply.data(), reply.size());
}

TEST(QuickJs, HostFunctionExchangesJsonText)
{
    Engine engine;
    JSValue global = JS_GetGlobalObject(engine.context.get());
    JS_SetPropertyStr(
        engine.context.get(), global, "host", JS_NewCFunction(engine.context.get(), host_function, "host", 1));
    JS_FreeValue(engine.context.get(), global);

    EXPECT_EQ(engine.eval(R"(JSON.parse(host(JSON.stringify({op: "x", n: [1, 2]}))).echo.n[1])"), "2");
    EXPECT_EQ(engine.eval("host(1)"), "threw: TypeError: host: expected one string");
}

TEST(QuickJs, EvaluatesAnEsModule)
{
    Engine engine;
    auto result = engine.eval("globalThis.fromModule = [1, 2, 3].map(x => x * 2).join(',');", JS_EVAL_TYPE_MODULE);
    // This QuickJS evaluates a module to undefined, not to a promise.
    EXPECT_EQ(result, "undefined");
    EXPECT_EQ(engine.eval("fromModule"), "2,4,6");
}

TEST(QuickJs, TopLevelAwaitIsASyntaxError)
{
    Engine engine;
    auto result = engine.eval("await Promise.resolve(1);", JS_EVAL_TYPE_MODULE);
    EXPECT_TRUE(result.starts_with("threw: SyntaxError")) << result;
}

TEST(QuickJs, InterruptHandlerStopsAnEndlessLoop)
{
    Engine engine;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    JS_SetInterruptHandler(
        engine.runtime.get(),
        [](JSRuntime*, void* opaque) -> int {
            return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(opaque);
        },
        const_cast<std::chrono::steady_clock::time_point*>(&deadline));

    EXPECT_EQ(engine.eval("for (;;) {}"), "threw: InternalError: interrupted");
}

TEST(QuickJs, LimitsEndRunawayScriptsWithReadableErrors)
{
    Engine engine;
    EXPECT_EQ(engine.eval("function f() { return f() + 1; } f()"), "threw: InternalError: stack overflow");
    // Depending on where the limit hits, the exception is an InternalError or null (see exception_text).
    auto const out_of_memory = engine.eval("let a = []; for (;;) a.push('x'.repeat(1024));");
    EXPECT_TRUE(out_of_memory == "threw: InternalError: out of memory" || out_of_memory == "threw: out of memory")
        << out_of_memory;
    // The context stays usable after both.
    EXPECT_EQ(engine.eval("throw new Error('boom')"), "threw: Error: boom");
    EXPECT_EQ(engine.eval("1 + 1"), "2");
}

} // namespace
