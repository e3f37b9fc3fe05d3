// Reading values back out of a script context in tests of the script runtime.
#pragma once

#include <string>

#include "rpa/engine/script.h"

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

} // namespace larkspire::test
