// An owning holder of one reference to a QuickJS value, so that no path out of a function forgets to free it.
// It keeps the value's runtime, not its context: a value may outlive the context that made it (the runtime's
// list of unhandled rejections does), never the runtime. Header-only: its users link QuickJS themselves.
#pragma once

#include <utility>

extern "C" {
#include <quickjs.h>
}

namespace larkspire {

class JsValue {
public:
    JsValue() = default;
    // Takes over the reference that `value` holds (a value an engine function returned, not a borrowed one).
    JsValue(JSContext* context, JSValue value)
        : m_runtime(JS_GetRuntime(context))
        , m_value(value)
    {
    }
    JsValue(JsValue&& other) noexcept
        : m_runtime(other.m_runtime)
        , m_value(std::exchange(other.m_value, JS_UNDEFINED))
    {
    }
    JsValue& operator=(JsValue&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_runtime = other.m_runtime;
            m_value = std::exchange(other.m_value, JS_UNDEFINED);
        }
        return *this;
    }
    JsValue(JsValue const&) = delete;
    JsValue& operator=(JsValue const&) = delete;
    ~JsValue() { reset(); }

    // A new reference to a borrowed value.
    static JsValue dup(JSContext* context, JSValueConst value) { return { context, JS_DupValue(context, value) }; }

    JSValue get() const { return m_value; }
    bool is_exception() const { return JS_IsException(m_value); }
    // Hands the reference to the caller (an engine function that takes it over).
    JSValue release() { return std::exchange(m_value, JS_UNDEFINED); }
    void reset()
    {
        if (m_runtime)
            JS_FreeValueRT(m_runtime, std::exchange(m_value, JS_UNDEFINED));
    }

private:
    JSRuntime* m_runtime = nullptr;
    JSValue m_value = JS_UNDEFINED;
};

} // namespace larkspire
