#include "rpa/engine/script.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/process.h"

namespace larkspire::rpa {

namespace {

constexpr std::string_view known_names[]
    = { "UserError", "ExecutionStopped", "ExecInterrupt", "InternalError", "TypeError" };

} // namespace

ScriptErrorKind ScriptErrorKind::from_name(std::string_view name)
{
    for (std::size_t index = 0; index < std::size(known_names); ++index) {
        if (known_names[index] == name)
            return ScriptErrorKind(static_cast<Known>(index));
    }
    ScriptErrorKind kind(Other);
    kind.m_name = name;
    return kind;
}

std::string_view ScriptErrorKind::name() const
{
    return m_known == Other ? std::string_view(m_name) : known_names[m_known];
}

} // namespace larkspire::rpa

namespace larkspire::rpa::script {

namespace {

constexpr char resolve_refused[] = "an import must be a relative path inside the scripts folder";
constexpr char not_sent[] = "the script was not sent with the execution";

// A property that is a string; none when it is missing, not a string, or reading it throws.
std::optional<std::string> string_property(JSContext* context, JSValueConst object, char const* name)
{
    JsValue const value(context, JS_GetPropertyStr(context, object, name));
    if (value.is_exception()) {
        JsValue(context, JS_GetException(context)).reset();
        return std::nullopt;
    }
    if (!JS_IsString(value.get()))
        return std::nullopt;
    return text_of(context, value.get());
}

char* engine_string(JSContext* context, std::string const& text)
{
    auto* copy = static_cast<char*>(js_malloc(context, text.size() + 1));
    if (copy)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

char* normalize_module(JSContext* context, char const* base, char const* name, void*)
{
    auto resolved = resolve_module(base, name);
    if (!resolved) {
        JS_ThrowReferenceError(context, "%s",
            fmt::format("Error resolving module '{}' from '{}': {}", name, base, resolved.error()).c_str());
        return nullptr;
    }
    return engine_string(context, *resolved);
}

JSModuleDef* load_module(JSContext* context, char const* name, void* opaque)
{
    auto const& scripts = *static_cast<ScriptSet const*>(opaque);
    std::optional<std::string> code = scripts.code(name);
    if (!code) {
        JS_ThrowReferenceError(context, "%s", fmt::format("Error loading module '{}': {}", name, not_sent).c_str());
        return nullptr;
    }
    JsValue const compiled(context,
        JS_Eval(context, code->c_str(), code->size(), name,
            JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
    if (compiled.is_exception())
        return nullptr;
    // The module stays in the context's module list; the value only refers to it.
    return static_cast<JSModuleDef*>(JS_VALUE_GET_PTR(compiled.get()));
}

// The engine's allocations, with its memory limit, counting the allocations that the limit refused: at the limit
// the engine may leave null as the exception, which is then told apart from a script's own `throw null`.
constexpr std::size_t allocation_overhead = 8;

std::size_t usable_size(void const* pointer)
{
    return allocation_size(const_cast<void*>(pointer));
}

void* engine_malloc(JSMallocState* state, std::size_t size)
{
    if (state->malloc_size + size > state->malloc_limit) {
        ++*static_cast<std::uint64_t*>(state->opaque);
        return nullptr;
    }
    void* pointer = std::malloc(size);
    if (!pointer) {
        ++*static_cast<std::uint64_t*>(state->opaque);
        return nullptr;
    }
    ++state->malloc_count;
    state->malloc_size += usable_size(pointer) + allocation_overhead;
    return pointer;
}

void engine_free(JSMallocState* state, void* pointer)
{
    if (!pointer)
        return;
    --state->malloc_count;
    state->malloc_size -= usable_size(pointer) + allocation_overhead;
    std::free(pointer);
}

void* engine_realloc(JSMallocState* state, void* pointer, std::size_t size)
{
    if (!pointer)
        return size == 0 ? nullptr : engine_malloc(state, size);
    std::size_t const old_size = usable_size(pointer);
    if (size == 0) {
        engine_free(state, pointer);
        return nullptr;
    }
    if (state->malloc_size + size - old_size > state->malloc_limit) {
        ++*static_cast<std::uint64_t*>(state->opaque);
        return nullptr;
    }
    void* moved = std::realloc(pointer, size);
    if (!moved) {
        ++*static_cast<std::uint64_t*>(state->opaque);
        return nullptr;
    }
    state->malloc_size += usable_size(moved) - old_size;
    return moved;
}

JSMallocFunctions const engine_allocator { engine_malloc, engine_free, engine_realloc, usable_size };

int interrupt_handler(JSRuntime*, void* opaque)
{
    return static_cast<ScriptRuntime const*>(opaque)->stop().is_stopped() ? 1 : 0;
}

ScriptError not_sent_error(std::string_view path)
{
    return ScriptError { fmt::format("The script to run {} was not sent with the execution", path), std::nullopt,
        ScriptErrorKind::InternalError };
}

// Preludes compiled once per process, as bytecode, by their text: a fresh context reads the bytecode instead of
// compiling the text again. A few texts at most (tests use their own); beyond that a text is compiled each time.
class CompiledPreludes {
public:
    using Bytecode = std::shared_ptr<std::vector<std::uint8_t> const>;

    Bytecode find(std::string_view code) const
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [text, bytecode] : m_preludes) {
            if (text == code)
                return bytecode;
        }
        return nullptr;
    }

    // Keeps the bytecode of a function just compiled from `code` in the context.
    void add(JSContext* context, std::string const& code, JSValueConst function)
    {
        std::size_t size = 0;
        std::uint8_t* written = JS_WriteObject(context, &size, function, JS_WRITE_OBJ_BYTECODE);
        if (!written)
            return; // Out of memory: compiled again next time.
        auto bytecode = std::make_shared<std::vector<std::uint8_t> const>(written, written + size);
        js_free(context, written);
        std::lock_guard lock(m_mutex);
        if (m_preludes.size() < 8)
            m_preludes.emplace_back(code, std::move(bytecode));
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<std::string, Bytecode>> m_preludes;
};

CompiledPreludes& compiled_preludes()
{
    static CompiledPreludes* const instance = new CompiledPreludes; // Never destroyed: threads may still run scripts.
    return *instance;
}

} // namespace

// Marks an entry into the engine; the outermost one tells the engine where this thread's stack starts, since
// the runtime may have been made on another thread.
class EntryScope {
public:
    explicit EntryScope(ScriptRuntime& runtime)
        : m_runtime(runtime)
    {
        if (m_runtime.m_depth++ == 0) {
            JS_UpdateStackTop(m_runtime.m_runtime);
            m_runtime.m_refused_allocations = 0;
        }
    }
    ~EntryScope() { --m_runtime.m_depth; }
    EntryScope(EntryScope const&) = delete;
    EntryScope& operator=(EntryScope const&) = delete;

private:
    ScriptRuntime& m_runtime;
};

struct RejectionTracker {
    static void track(JSContext* context, JSValueConst promise, JSValueConst reason, int is_handled, void* opaque)
    {
        auto& runtime = *static_cast<ScriptRuntime*>(opaque);
        auto& rejections = runtime.m_rejections;
        if (is_handled) {
            auto found = std::ranges::find_if(rejections, [&](ScriptRuntime::Rejection const& rejection) {
                return JS_VALUE_GET_PTR(rejection.promise.get()) == JS_VALUE_GET_PTR(promise);
            });
            if (found != rejections.end())
                rejections.erase(found);
            return;
        }
        rejections.push_back(
            { runtime.m_next_rejection++, JsValue::dup(context, promise), JsValue::dup(context, reason) });
    }

    // Removes the rejections from `first` on; gives the reason of the oldest of them, if any.
    static std::optional<JsValue> take_since(ScriptRuntime& runtime, std::uint64_t first)
    {
        auto& rejections = runtime.m_rejections;
        auto begin = std::ranges::find_if(
            rejections, [&](ScriptRuntime::Rejection const& rejection) { return rejection.sequence >= first; });
        std::optional<JsValue> oldest;
        if (begin != rejections.end())
            oldest = std::move(begin->reason);
        rejections.erase(begin, rejections.end());
        return oldest;
    }

    static void drop_since(ScriptRuntime& runtime, std::uint64_t first) { take_since(runtime, first); }

    static std::uint64_t next(ScriptRuntime const& runtime) { return runtime.m_next_rejection; }
};

ScriptSet::ScriptSet(std::span<execution::VerifiedScript const> scripts)
{
    for (auto const& script : scripts)
        m_code.emplace(script.path(), script.code());
}

bool ScriptSet::add(execution::VerifiedScript const& script)
{
    std::lock_guard lock(m_mutex);
    return m_code.emplace(script.path(), script.code()).second;
}

std::optional<std::string> ScriptSet::code(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_code.find(path);
    if (found == m_code.end())
        return std::nullopt;
    return found->second;
}

bool ScriptSet::contains(std::string_view path) const
{
    std::lock_guard lock(m_mutex);
    return m_code.contains(path);
}

ScriptRuntime::ScriptRuntime(std::shared_ptr<ScriptSet> scripts, StopSignal const& stop)
    : m_scripts(std::move(scripts))
    , m_stop(stop)
{
}

ScriptResult<std::unique_ptr<ScriptRuntime>> ScriptRuntime::create(
    std::shared_ptr<ScriptSet> scripts, StopSignal const& stop, RuntimeLimits limits)
{
    std::unique_ptr<ScriptRuntime> runtime(new ScriptRuntime(std::move(scripts), stop));
    JSRuntime* engine = JS_NewRuntime2(&engine_allocator, &runtime->m_refused_allocations);
    if (!engine)
        return std::unexpected(engine_error("the runtime could not be created"));
    runtime->m_runtime = engine;
    JS_SetRuntimeOpaque(engine, runtime.get());
    JS_SetMemoryLimit(engine, limits.memory_bytes);
    JS_SetMaxStackSize(engine, limits.stack_bytes);
    JS_SetInterruptHandler(engine, interrupt_handler, runtime.get());
    JS_SetModuleLoaderFunc(engine, normalize_module, load_module, runtime->m_scripts.get());
    JS_SetHostPromiseRejectionTracker(engine, RejectionTracker::track, runtime.get());
    return runtime;
}

ScriptRuntime::~ScriptRuntime()
{
    if (!m_runtime)
        return;
    RejectionTracker::drop_since(*this, 0);
    JS_FreeRuntime(m_runtime);
}

ScriptResult<ScriptContext> ScriptRuntime::new_context()
{
    EntryScope entry(*this);
    JSContext* context = JS_NewContext(m_runtime);
    if (!context)
        return std::unexpected(engine_error("the context could not be created"));
    return ScriptContext(context);
}

ScriptRuntime& ScriptRuntime::of(JSContext* context)
{
    return *static_cast<ScriptRuntime*>(JS_GetRuntimeOpaque(JS_GetRuntime(context)));
}

ScriptContext::ScriptContext(ScriptContext&& other) noexcept
    : m_context(std::exchange(other.m_context, nullptr))
{
}

ScriptContext& ScriptContext::operator=(ScriptContext&& other) noexcept
{
    if (this != &other) {
        if (m_context)
            JS_FreeContext(m_context);
        m_context = std::exchange(other.m_context, nullptr);
    }
    return *this;
}

ScriptContext::~ScriptContext()
{
    if (m_context)
        JS_FreeContext(m_context);
}

ScriptResult<> run_script(JSContext* context, ScriptSet const& scripts, std::string_view path)
{
    std::optional<std::string> code = scripts.code(path);
    if (!code)
        return std::unexpected(not_sent_error(path));

    ScriptRuntime& runtime = ScriptRuntime::of(context);
    EntryScope entry(runtime);
    std::uint64_t const first_rejection = RejectionTracker::next(runtime);
    std::string const name(path);
    JsValue const result(context,
        JS_Eval(context, code->c_str(), code->size(), name.c_str(), JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT));
    if (result.is_exception()) {
        ScriptError error = take_exception(context);
        RejectionTracker::drop_since(runtime, first_rejection);
        return std::unexpected(std::move(error));
    }

    for (;;) {
        JSContext* job_context = nullptr;
        int const ran = JS_ExecutePendingJob(runtime.get(), &job_context);
        if (ran == 0)
            break;
        if (ran < 0) {
            // A job's own exception ends nothing but that job, unless it is the stop's interrupt.
            JsValue exception(job_context, JS_GetException(job_context));
            if (runtime.stop().is_stopped()) {
                ScriptError error = map_exception(job_context, exception.release());
                RejectionTracker::drop_since(runtime, first_rejection);
                return std::unexpected(std::move(error));
            }
        }
    }

    if (std::optional<JsValue> reason = RejectionTracker::take_since(runtime, first_rejection))
        return std::unexpected(map_exception(context, reason->release()));
    return {};
}

ScriptResult<> compile_script(JSContext* context, ScriptSet const& scripts, std::string_view path)
{
    std::optional<std::string> code = scripts.code(path);
    if (!code)
        return std::unexpected(not_sent_error(path));
    EntryScope entry(ScriptRuntime::of(context));
    std::string const name(path);
    JsValue const compiled(context,
        JS_Eval(context, code->c_str(), code->size(), name.c_str(),
            JS_EVAL_TYPE_MODULE | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
    if (compiled.is_exception())
        return std::unexpected(take_exception(context));
    return {};
}

ScriptResult<> run_prelude(JSContext* context, std::string_view code)
{
    EntryScope entry(ScriptRuntime::of(context));
    JsValue function;
    if (auto bytecode = compiled_preludes().find(code)) {
        function = JsValue(context, JS_ReadObject(context, bytecode->data(), bytecode->size(), JS_READ_OBJ_BYTECODE));
    } else {
        std::string const text(code);
        function = JsValue(context,
            JS_Eval(context, text.c_str(), text.size(), "eval_script",
                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT | JS_EVAL_FLAG_COMPILE_ONLY));
        if (!function.is_exception())
            compiled_preludes().add(context, text, function.get());
    }
    if (function.is_exception())
        return std::unexpected(take_exception(context));
    JsValue const result(context, JS_EvalFunction(context, function.release()));
    if (result.is_exception())
        return std::unexpected(take_exception(context));
    return {};
}

std::expected<std::string, std::string> resolve_module(std::string_view base, std::string_view name)
{
    if (!(name.starts_with("./") || (name.size() > 2 && name.starts_with("../"))))
        return std::unexpected(resolve_refused);

    std::vector<std::string_view> segments;
    for (std::size_t start = 0; start <= base.size();) {
        std::size_t const end = std::min(base.find('/', start), base.size());
        segments.push_back(base.substr(start, end - start));
        start = end + 1;
    }
    segments.pop_back(); // The importing file's own name.

    for (std::size_t start = 0; start <= name.size();) {
        std::size_t const end = std::min(name.find('/', start), name.size());
        std::string_view const segment = name.substr(start, end - start);
        start = end + 1;
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            if (segments.empty())
                return std::unexpected(resolve_refused);
            segments.pop_back();
            continue;
        }
        segments.push_back(segment);
    }

    std::string resolved;
    for (std::size_t index = 0; index < segments.size(); ++index) {
        if (index > 0)
            resolved += '/';
        resolved += segments[index];
    }
    if (!resolved.ends_with(".js") || resolved.size() < 3)
        resolved += ".js";
    return resolved;
}

ScriptError map_exception(JSContext* context, JSValue caught)
{
    JsValue const owned(context, caught);
    if (JS_IsNull(caught) && ScriptRuntime::of(context).m_refused_allocations > 0)
        return ScriptError { "out of memory", std::nullopt, ScriptErrorKind::InternalError };
    ScriptError error;
    if (JS_IsError(context, caught)) {
        error.kind = ScriptErrorKind::from_name(string_property(context, caught, "name").value_or("Error"));
        error.message = string_property(context, caught, "message").value_or("");
        error.stack = string_property(context, caught, "stack");
    } else {
        error.kind = ScriptErrorKind::from_name("Error");
        std::optional<std::string> text = text_of(context, caught);
        if (!text)
            JsValue(context, JS_GetException(context)).reset();
        error.message = text.value_or("(unknown)");
    }
    return error;
}

ScriptError take_exception(JSContext* context)
{
    return map_exception(context, JS_GetException(context));
}

std::optional<std::string> text_of(JSContext* context, JSValueConst value)
{
    std::size_t length = 0;
    char const* text = JS_ToCStringLen(context, &length, value);
    if (!text)
        return std::nullopt;
    std::string result(text, length);
    JS_FreeCString(context, text);
    return result;
}

ScriptError engine_error(std::string_view text)
{
    return ScriptError { fmt::format("QuickJS: {}", text), std::nullopt, ScriptErrorKind::InternalError };
}

} // namespace larkspire::rpa::script
