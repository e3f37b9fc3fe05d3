// The one door from a script into the agent: the global function __host(name, argumentsJson) of each script
// context, which the prelude takes into its closure and deletes. It parses the JSON array of the arguments,
// hands the call to the dispatcher and returns the JSON text of the reply:
//     {"value":…}                                a value
//     {}                                         nothing (the script receives undefined)
//     {"error":{"message":…,"type":…}}           a HostError; type is the kind's name
// Errors of operations never throw inside __host: they travel in the reply, and the prelude throws the matching
// error class. Compact JSON, members in ascending byte order of their names.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rpa/engine/host_call.h"
#include "rpa/engine/script.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::api {

// Who serves the calls of a script: the operations' dispatcher. Called on the execution thread, one call at a
// time, re-entrantly when an operation runs further scripts.
class Dispatcher {
public:
    virtual ~Dispatcher() = default;
    virtual CallResult dispatch(RpaContext&, HostCall const&) = 0;
    // After the execution's scripts ended, before its end is logged: what the operations keep per execution
    // is summarised and let go.
    virtual void end_execution(RpaContext&) { }
};

// The stand-in for the dispatcher that has no operations yet: every name is InternalError
// "Unknown API function {}".
class NoOperations final : public Dispatcher {
public:
    CallResult dispatch(RpaContext&, HostCall const&) override;
};

// The reply text of an operation's result, made or appended to the caller's text.
std::string reply_text(CallResult const&);
void write_reply(std::string& out, CallResult const&);

// One call without the engine: parses `arguments` as a JSON array (white space around it allowed), builds the
// HostCall and dispatches it; arguments that are no JSON array reply TypeError "{name}: the arguments are not
// JSON: {reason}" without dispatching.
std::string host_call(Dispatcher&, RpaContext&, std::string_view name, std::string_view arguments, ScriptRunner*);
// The same up to the operation's result.
CallResult call_operation(Dispatcher&, RpaContext&, std::string_view name, std::string_view arguments, ScriptRunner*);

// What the __host of every script context of an execution is bound to.
struct HostBinding {
    std::shared_ptr<RpaContext> context;
    std::shared_ptr<script::ScriptSet> scripts;
    std::shared_ptr<Dispatcher> dispatcher;
    std::shared_ptr<std::string const> prelude; // Evaluated in each script context after __host is set.
};

// Sets the global __host of the context, which keeps the binding as long as the function lives. Fewer than two
// arguments, or one that is not a string, throw a TypeError into the script (only a script that bypassed the
// prelude sees it). The error's message is the engine's.
Result<> define_host_function(JSContext*, HostBinding);

// Makes a fresh context a script's: __host, then the prelude as a strict global script. Fails with
// InternalError "The host function: {}" or with the prelude's exception.
ScriptResult<> prepare_context(JSContext*, HostBinding const&);

// The runner that the calls of a script carry. The further scripts of one run_scripts call share a fresh context
// of the execution's runtime, prepared as a script's, not the calling script's context: in this QuickJS a module
// that fails while another module of its context is still being evaluated frees that other module too, which
// would be the calling script itself.
class ContextScripts final : public ScriptRunner {
public:
    ContextScripts(script::ScriptRuntime& runtime, HostBinding const& binding)
        : m_runtime(runtime)
        , m_binding(binding)
    {
    }
    HostResult<> run_scripts(
        std::span<execution::VerifiedScript const> scripts, std::span<std::string const> names) override;

private:
    script::ScriptRuntime& m_runtime;
    HostBinding const& m_binding;
};

} // namespace larkspire::rpa::api
