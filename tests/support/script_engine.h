// A script engine set up the way an execution sets it up, for the tests of what runs in it: a runtime over signed
// scripts and one context, bound to a dispatcher as a script's context is (`__host`, then the prelude), or made
// ready by a set-up script of the test's own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rpa/engine/context.h"
#include "rpa/engine/host_entry.h"
#include "rpa/engine/script.h"
#include "support/test_signing.h"

namespace larkspire::test {

// String(value) of a global expression evaluated in the context, or "threw: <message>".
inline std::string global_text(JSContext* context, std::string const& expression)
{
    JSValue value = JS_Eval(context, expression.c_str(), expression.size(), "<test>", JS_EVAL_TYPE_GLOBAL);
    if (JS_IsException(value))
        return "threw: " + rpa::script::take_exception(context).message;
    std::string text = rpa::script::text_of(context, value).value_or("(no text)");
    JS_FreeValue(context, value);
    return text;
}

class ScriptEngine {
public:
    using Sources = std::vector<std::pair<std::string, std::string>>;

    ScriptEngine() = default;
    ScriptEngine(ScriptEngine const&) = delete;
    ScriptEngine& operator=(ScriptEngine const&) = delete;
    ~ScriptEngine() { reset(); }

    // A runtime over these scripts (signed), stopping when `stop` says so. A failure fails the calling test.
    void load(Sources sources, rpa::StopSignal const& stop, rpa::script::RuntimeLimits limits = {})
    {
        reset();
        m_scripts = std::make_shared<rpa::script::ScriptSet>(m_signer.verified(std::move(sources)));
        auto made = rpa::script::ScriptRuntime::create(m_scripts, stop, limits);
        ASSERT_TRUE(made) << made.error().message;
        m_runtime = std::move(*made);
    }

    // A fresh context, prepared as an execution prepares a script's: `__host` bound to the dispatcher, then the
    // prelude.
    void bind(std::shared_ptr<rpa::RpaContext> context, std::shared_ptr<rpa::api::Dispatcher> dispatcher,
        std::shared_ptr<std::string const> prelude)
    {
        fresh_context();
        auto prepared = rpa::api::prepare_context(
            get(), rpa::api::HostBinding { std::move(context), m_scripts, std::move(dispatcher), std::move(prelude) });
        ASSERT_TRUE(prepared) << prepared.error().message;
    }

    // A fresh context, nothing run in it yet.
    void fresh_context()
    {
        m_context.reset();
        ASSERT_TRUE(m_runtime) << "no runtime: load the scripts first";
        auto made = m_runtime->new_context();
        ASSERT_TRUE(made) << made.error().message;
        m_context.emplace(std::move(*made));
    }

    // A fresh context in which `setup` ran first, as a prelude does.
    void fresh_context(std::string_view setup)
    {
        fresh_context();
        auto ran = rpa::script::run_prelude(get(), setup);
        ASSERT_TRUE(ran) << ran.error().message;
    }

    JSContext* get() const { return m_context->get(); }
    JSRuntime* runtime() const { return m_runtime->get(); }
    TestSigner& signer() { return m_signer; }
    rpa::script::ScriptSet const& scripts() const { return *m_scripts; }
    std::shared_ptr<rpa::script::ScriptSet> const& script_set() const { return m_scripts; }

    rpa::ScriptResult<> run(std::string_view path) { return rpa::script::run_script(get(), *m_scripts, path); }

    // String(value) of a global expression, or "threw: <message>".
    std::string global(std::string const& expression) const { return global_text(get(), expression); }
    // The statements' result as text (run in a strict function), or "{name}: {message}" of what they threw.
    std::string outcome(std::string const& statements) const
    {
        return global(fmt::format("(() => {{ try {{ return String((() => {{ 'use strict'; {} }})()); }} catch (e) {{ "
                                  "return `${{e.name}}: ${{e.message}}`; }} }})()",
            statements));
    }

    // The context goes before the runtime that holds it.
    void reset()
    {
        m_context.reset();
        m_runtime.reset();
    }

private:
    TestSigner m_signer;
    std::shared_ptr<rpa::script::ScriptSet> m_scripts;
    std::unique_ptr<rpa::script::ScriptRuntime> m_runtime;
    std::optional<rpa::script::ScriptContext> m_context;
};

} // namespace larkspire::test
