#include "rpa/api/host_entry.h"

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

JSValue host_function(JSContext* context, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data)
{
    if (argc < 2)
        return JS_ThrowTypeError(context, "__host: expected 2 arguments, got %d", argc);
    for (int index = 0; index < 2; ++index) {
        if (!JS_IsString(argv[index]))
            return JS_ThrowTypeError(context, "__host: argument %d is not a string", index + 1);
    }
    std::optional<std::string> name = script::text_of(context, argv[0]);
    std::optional<std::string> arguments = name ? script::text_of(context, argv[1]) : std::nullopt;
    if (!arguments)
        return JS_EXCEPTION;
    auto* binding = static_cast<HostBinding*>(JS_GetOpaque(data[0], binding_class()));
    try {
        ContextScripts runner(script::ScriptRuntime::of(context), *binding);
        std::string const reply = host_call(*binding->dispatcher, *binding->context, *name, *arguments, &runner);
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

std::string reply_text(CallResult const& result)
{
    Json reply = Json::object();
    if (!result) {
        reply["error"] = Json { { "message", result.error().message() }, { "type", name_of(result.error().kind) } };
    } else if (*result && !(*result)->is_null()) {
        reply["value"] = **result;
    }
    return json::dump(reply);
}

std::string host_call(Dispatcher& dispatcher, RpaContext& context, std::string_view name, std::string_view arguments,
    ScriptRunner* runner)
{
    auto parsed = json::parse(arguments);
    if (parsed && !parsed->is_array())
        parsed = json::invalid_type(*parsed, "a sequence");
    if (!parsed)
        return reply_text(type_error(fmt::format("{}: the arguments are not JSON: {}", name, parsed.error().message)));
    auto const& values = parsed->get_ref<Json::array_t const&>();
    HostCall const call { .name = name, .args = values, .run_scripts = runner };
    return reply_text(dispatcher.dispatch(context, call));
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
    JSValue holder = JS_NewObjectClass(context, static_cast<int>(binding_class()));
    if (JS_IsException(holder))
        return error_text(script::take_exception(context).message);
    JS_SetOpaque(holder, new HostBinding(std::move(binding)));
    JSValue function = JS_NewCFunctionData(context, host_function, 2, 0, 1, &holder);
    JS_FreeValue(context, holder);
    if (JS_IsException(function))
        return error_text(script::take_exception(context).message);
    JSValue global = JS_GetGlobalObject(context);
    int const defined = JS_SetPropertyStr(context, global, "__host", function);
    JS_FreeValue(context, global);
    if (defined < 0)
        return error_text(script::take_exception(context).message);
    return {};
}

} // namespace larkspire::rpa::api
