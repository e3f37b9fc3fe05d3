// The execution's scripts on QuickJS: one engine runtime per execution with its memory and stack limits, the
// interrupt that ends a script once the execution is stopped, the relative-only module resolver and the loader
// over the execution's own (verified) scripts, running one script to its end, and JavaScript exceptions as
// ScriptErrors.
//
// This QuickJS (2021-03-27) evaluates a module to undefined, not to a promise, and has no top-level await (a
// syntax error there). So a script ends when its module has been evaluated and every pending job has run; a
// promise still rejected without a handler then is the script's error.
//
// Everything here runs on the execution thread, except the interrupt check, which reads the stop flag that other
// threads set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <quickjs.h>
}

#include "base/js_value.h"
#include "rpa/engine/signature.h"
#include "rpa/engine/stop_signal.h"

namespace larkspire::rpa {

// The kind of a script's error, also its name in the completion message: one of five known names, or the
// thrown error's own name ("Error", "RangeError", "" ...).
class ScriptErrorKind {
public:
    enum Known : std::uint8_t { UserError, ExecutionStopped, ExecInterrupt, InternalError, TypeError, Other };

    constexpr ScriptErrorKind(Known known)
        : m_known(known)
    {
    }
    // The kind that an error of this name has (exact, case-sensitive).
    static ScriptErrorKind from_name(std::string_view name);

    Known known() const { return m_known; }
    std::string_view name() const;
    friend bool operator==(ScriptErrorKind const&, ScriptErrorKind const&) = default;

private:
    Known m_known;
    std::string m_name; // Only for Other.
};

struct ScriptError {
    std::string message;
    std::optional<std::string> stack;
    ScriptErrorKind kind = ScriptErrorKind::InternalError;
    friend bool operator==(ScriptError const&, ScriptError const&) = default;
};

template <typename T = void> struct [[nodiscard]] ScriptResult : std::expected<T, ScriptError> {
    using std::expected<T, ScriptError>::expected;
};

} // namespace larkspire::rpa

template <> struct fmt::formatter<larkspire::rpa::ScriptErrorKind> : fmt::formatter<fmt::string_view> {
    auto format(larkspire::rpa::ScriptErrorKind const& kind, format_context& context) const
    {
        return fmt::formatter<fmt::string_view>::format(kind.name(), context);
    }
};

namespace larkspire::rpa::script {

// The execution's scripts by path ("/"-separated, compared exactly), shared by the run, the module loader and
// the host function. It grows while the execution runs (the browser operations add scripts); a path keeps the
// code it was first given. Any thread; the lock is held only for look-ups and insertions.
class ScriptSet {
public:
    ScriptSet() = default;
    // The first script of a path wins.
    explicit ScriptSet(std::span<execution::VerifiedScript const> scripts);
    ScriptSet(ScriptSet const&) = delete;
    ScriptSet& operator=(ScriptSet const&) = delete;

    // False when the path is there already (its code stays).
    bool add(execution::VerifiedScript const&);
    // A copy of the code; none when no script has the path.
    std::optional<std::string> code(std::string_view path) const;
    bool contains(std::string_view path) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string, std::less<>> m_code;
};

struct RuntimeLimits {
    std::size_t memory_bytes = 536'870'912; // 512 MiB
    std::size_t stack_bytes = 4'194'304;    // 4 MiB
};

class ScriptContext;

// One engine runtime per execution. The stop signal must outlive the runtime; while it is set, every script of
// the runtime is interrupted at the engine's next interrupt check. Use it, and every context and value made in
// it, on one thread only; it may be created on another one.
class ScriptRuntime {
public:
    static ScriptResult<std::unique_ptr<ScriptRuntime>> create(
        std::shared_ptr<ScriptSet> scripts, StopSignal const& stop, RuntimeLimits limits = {});
    ~ScriptRuntime();
    ScriptRuntime(ScriptRuntime const&) = delete;
    ScriptRuntime& operator=(ScriptRuntime const&) = delete;

    // A fresh context with the engine's standard globals; "QuickJS: {}" when it cannot be made.
    ScriptResult<ScriptContext> new_context();

    JSRuntime* get() const { return m_runtime; }
    ScriptSet& scripts() const { return *m_scripts; }
    StopSignal const& stop() const { return m_stop; }

    // The runtime that owns a context of its making.
    static ScriptRuntime& of(JSContext*);

private:
    friend class EntryScope;
    friend struct RejectionTracker;
    struct Rejection {
        std::uint64_t sequence;
        JsValue promise;
        JsValue reason;
    };

    ScriptRuntime(std::shared_ptr<ScriptSet>, StopSignal const&);
    friend ScriptError map_exception(JSContext*, JSValue);

    JSRuntime* m_runtime = nullptr;
    std::shared_ptr<ScriptSet> m_scripts;
    StopSignal const& m_stop;
    int m_depth = 0;                         // Nested entries (a host call running further scripts).
    std::uint64_t m_next_rejection = 0;      // Sequence of the next unhandled rejection.
    std::vector<Rejection> m_rejections;     // Rejected promises without a handler, oldest first.
    std::uint64_t m_refused_allocations = 0; // Since the outermost entry into the engine began.
};

// Owns a JSContext; released before its runtime.
class ScriptContext {
public:
    ScriptContext(ScriptContext&&) noexcept;
    ScriptContext& operator=(ScriptContext&&) noexcept;
    ~ScriptContext();
    JSContext* get() const { return m_context; }

private:
    friend class ScriptRuntime;
    explicit ScriptContext(JSContext* context)
        : m_context(context)
    {
    }
    JSContext* m_context;
};

// Runs the script of that path as a strict module in the context, then every pending job. Fails with
// InternalError "The script to run {} was not sent with the execution" when the set has no such script, else
// with the mapped exception of the compilation, the import resolution, the evaluation, a job interrupted by a
// stop, or a promise rejected without a handler once no job is left. Re-entrant (a host call of the script may
// run further scripts in the same context).
ScriptResult<> run_script(JSContext*, ScriptSet const&, std::string_view path);

// Compiles the script of that path as a module without evaluating it. This QuickJS also loads (and compiles)
// its imports on the way, so an import that cannot be resolved or loaded fails here already.
ScriptResult<> compile_script(JSContext*, ScriptSet const&, std::string_view path);

// Evaluates a global script in strict mode under the file name "eval_script" (a name without ".js", so the
// script-location search skips its stack lines).
ScriptResult<> run_prelude(JSContext*, std::string_view code);

// The name of the module that the specifier imports from the module `base`, or the message
// "an import must be a relative path inside the scripts folder".
std::expected<std::string, std::string> resolve_module(std::string_view base, std::string_view name);

// The caught value (consumed) as a ScriptError. An Error object gives its name, message and stack; any other
// value the name "Error", its text (String(value), or "(unknown)" when that throws) and no stack; the null that
// the engine leaves at the memory limit gives InternalError "out of memory".
ScriptError map_exception(JSContext*, JSValue caught);
// The context's pending exception as a ScriptError.
ScriptError take_exception(JSContext*);

// String(value) as UTF-8 text; none, with the engine's exception pending, when the conversion throws.
std::optional<std::string> text_of(JSContext*, JSValueConst value);

// InternalError "QuickJS: {text}", without a stack.
ScriptError engine_error(std::string_view text);

} // namespace larkspire::rpa::script
