#include "rpa/engine/host_entry.h"

#include <exception>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "rpa/engine/script.h"

namespace larkspire::rpa::api {

namespace {

// The class of the object that holds a context's HostBinding for its __host function.
JSClassID binding_class()
{
    static JSClassID const id = [] {
        JSClassID created = 0;
        JS_NewClassID(&created);
        return created;
    }();
    return id;
}

void finalize_binding(JSRuntime*, JSValue value)
{
    delete static_cast<HostBinding*>(JS_GetOpaque(value, binding_class()));
}

// A string argument as UTF-8, borrowed from the engine for as long as the holder lives.
class ArgumentText {
public:
    ArgumentText(JSContext* context, JSValueConst value)
        : m_context(context)
        , m_text(JS_ToCStringLen(context, &m_length, value))
    {
    }
    ~ArgumentText()
    {
        if (m_text)
            JS_FreeCString(m_context, m_text);
    }
    ArgumentText(ArgumentText const&) = delete;
    ArgumentText& operator=(ArgumentText const&) = delete;

    bool ok() const { return m_text != nullptr; }
    std::string_view view() const { return { m_text, m_length }; }

private:
    JSContext* m_context;
    std::size_t m_length = 0;
    char const* m_text;
};

JSValue host_function(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data)
{
    if (argc < 2)
        return JS_ThrowTypeError(context, "__host: expected 2 arguments, got %d", argc);
    for (int index = 0; index < 2; ++index) {
        if (!JS_IsString(argv[index]))
            return JS_ThrowTypeError(context, "__host: argument %d is not a string", index + 1);
    }
    ArgumentText const name(context, argv[0]);
    if (!name.ok())
        return JS_EXCEPTION;
    ArgumentText const arguments(context, argv[1]);
    if (!arguments.ok())
        return JS_EXCEPTION;
    auto* binding = static_cast<HostBinding*>(JS_GetOpaque(data[0], binding_class()));
    try {
        ContextScripts runner(script::ScriptRuntime::of(context), *binding);
        CallResult const result
            = call_operation(*binding->dispatcher, *binding->context, name.view(), arguments.view(), &runner);
        // One buffer for the replies of the thread, whose capacity stays: the reply is copied into the engine's
        // string before the next call (also a nested one) can write it again.
        thread_local std::string reply;
        reply.clear();
        write_reply(reply, result);
        return JS_NewStringLen(context, reply.data(), reply.size());
    } catch (std::exception const& fault) {
        // No C++ exception may unwind through the engine's frames.
        return JS_ThrowInternalError(context, "%s", fault.what());
    } catch (...) {
        return JS_ThrowInternalError(context, "the host call failed");
    }
}

} // namespace

CallResult NoOperations::dispatch(RpaContext&, HostCall const& call)
{
    return internal_error(fmt::format("Unknown API function {}", call.name));
}

void write_reply(std::string& out, CallResult const& result)
{
    // The three fixed shapes written as text, members in byte order; only the value and the message are JSON.
    if (!result) {
        out.append(R"({"error":{"message":)");
        json::dump_to(out, Json(result.error().message()));
        out.append(R"(,"type":")").append(name_of(result.error().kind)).append("\"}}");
    } else if (*result && !(*result)->is_null()) {
        out.append(R"({"value":)");
        json::dump_to(out, **result);
        out.push_back('}');
    } else {
        out.append("{}");
    }
}

std::string reply_text(CallResult const& result)
{
    std::string reply;
    write_reply(reply, result);
    return reply;
}

CallResult call_operation(Dispatcher& dispatcher, RpaContext& context, std::string_view name,
    std::string_view arguments, ScriptRunner* runner)
{
    auto parsed = json::parse(arguments);
    if (parsed && !parsed->is_array())
        parsed = json::invalid_type(*parsed, "a sequence");
    if (!parsed)
        return type_error(fmt::format("{}: the arguments are not JSON: {}", name, parsed.error().message));
    auto const& values = parsed->get_ref<Json::array_t const&>();
    HostCall const call { .name = name, .args = values, .run_scripts = runner };
    return dispatcher.dispatch(context, call);
}

std::string host_call(Dispatcher& dispatcher, RpaContext& context, std::string_view name, std::string_view arguments,
    ScriptRunner* runner)
{
    return reply_text(call_operation(dispatcher, context, name, arguments, runner));
}

namespace {

HostResult<> script_failure(ScriptError const& error)
{
    switch (error.kind.known()) {
    case ScriptErrorKind::UserError:
        return user_error(error.message);
    case ScriptErrorKind::ExecutionStopped:
        return stopped();
    default:
        return internal_error(fmt::format("{}: {}", error.kind, error.message));
    }
}

} // namespace

HostResult<> ContextScripts::run_scripts(
    std::span<execution::VerifiedScript const> scripts, std::span<std::string const> names)
{
    script::ScriptSet& set = *m_binding.scripts;
    for (auto const& script : scripts)
        set.add(script);
    if (names.empty())
        return {};
    auto context = m_runtime.new_context();
    if (!context)
        return script_failure(context.error());
    if (auto prepared = prepare_context(context->get(), m_binding); !prepared)
        return script_failure(prepared.error());
    for (auto const& name : names) {
        if (auto ran = script::run_script(context->get(), set, name); !ran)
            return script_failure(ran.error());
    }
    return {};
}

ScriptResult<> prepare_context(JSContext* context, HostBinding const& binding)
{
    if (auto defined = define_host_function(context, binding); !defined)
        return std::unexpected(ScriptError { fmt::format("The host function: {}", defined.error().message),
            std::nullopt, ScriptErrorKind::InternalError });
    if (binding.prelude)
        return script::run_prelude(context, *binding.prelude);
    return {};
}

Result<> define_host_function(JSContext* context, HostBinding binding)
{
    JSRuntime* runtime = JS_GetRuntime(context);
    if (!JS_IsRegisteredClass(runtime, binding_class())) {
        JSClassDef const definition { .class_name = "HostBinding",
            .finalizer = finalize_binding,
            .gc_mark = nullptr,
            .call = nullptr,
            .exotic = nullptr };
        if (JS_NewClass(runtime, binding_class(), &definition) < 0)
            return error_text("the host function's class could not be registered");
    }
    JsValue const holder(context, JS_NewObjectClass(context, static_cast<int>(binding_class())));
    if (holder.is_exception())
        return error_text(script::take_exception(context).message);
    JS_SetOpaque(holder.get(), new HostBinding(std::move(binding)));
    JSValue data = holder.get();
    JsValue function(context, JS_NewCFunctionData(context, host_function, 2, 0, 1, &data));
    if (function.is_exception())
        return error_text(script::take_exception(context).message);
    JsValue const global(context, JS_GetGlobalObject(context));
    int const defined = JS_SetPropertyStr(context, global.get(), "__host", function.release());
    if (defined < 0)
        return error_text(script::take_exception(context).message);
    return {};
}

} // namespace larkspire::rpa::api
