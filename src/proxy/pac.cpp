#include "proxy/pac.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>

extern "C" {
#include <quickjs.h>
}

#include "base/js_value.h"

namespace larkspire::proxy {

namespace {

// The helpers that PAC scripts may call, on top of dnsResolve and myIpAddress.
constexpr std::string_view helpers = R"js(
function isPlainHostName(host) { return String(host).indexOf('.') < 0; }
function dnsDomainIs(host, domain) {
    host = String(host); domain = String(domain);
    return host.length >= domain.length && host.substring(host.length - domain.length) === domain;
}
function localHostOrDomainIs(host, hostdom) {
    host = String(host); hostdom = String(hostdom);
    return host === hostdom || (host.indexOf('.') < 0 && hostdom.lastIndexOf(host + '.', 0) === 0);
}
function isResolvable(host) { return dnsResolve(host) !== null; }
function dnsDomainLevels(host) { return String(host).split('.').length - 1; }
function convert_addr(ipchars) {
    var bytes = String(ipchars).split('.');
    return ((bytes[0] & 0xff) << 24 | (bytes[1] & 0xff) << 16 | (bytes[2] & 0xff) << 8 | (bytes[3] & 0xff)) >>> 0;
}
function isInNet(ipaddr, pattern, maskstr) {
    var quad = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;
    var address = String(ipaddr);
    if (!quad.test(address)) {
        address = dnsResolve(address);
        if (address === null) return false;
    }
    if (!quad.test(String(pattern)) || !quad.test(String(maskstr))) return false;
    var mask = convert_addr(maskstr);
    return ((convert_addr(address) & mask) >>> 0) === ((convert_addr(pattern) & mask) >>> 0);
}
function shExpMatch(str, shexp) {
    var source = String(shexp).replace(/[.+^${}()|[\]\\\/]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.');
    return new RegExp('^' + source + '$').test(String(str));
}
function pacNow(args) {
    var last = args.length > 0 ? args[args.length - 1] : undefined;
    var gmt = last === 'GMT';
    return { date: new Date(), gmt: gmt, args: gmt ? Array.prototype.slice.call(args, 0, -1) : Array.prototype.slice.call(args) };
}
var pacDays = ['SUN', 'MON', 'TUE', 'WED', 'THU', 'FRI', 'SAT'];
var pacMonths = ['JAN', 'FEB', 'MAR', 'APR', 'MAY', 'JUN', 'JUL', 'AUG', 'SEP', 'OCT', 'NOV', 'DEC'];
function weekdayRange() {
    var now = pacNow(arguments);
    var today = now.gmt ? now.date.getUTCDay() : now.date.getDay();
    var first = pacDays.indexOf(String(now.args[0]));
    if (first < 0) return false;
    if (now.args.length < 2) return today === first;
    var last = pacDays.indexOf(String(now.args[1]));
    if (last < 0) return false;
    return first <= last ? (today >= first && today <= last) : (today >= first || today <= last);
}
function timeRange() {
    var now = pacNow(arguments);
    var d = now.date, a = now.args.map(Number);
    var seconds = (now.gmt ? d.getUTCHours() : d.getHours()) * 3600 + (now.gmt ? d.getUTCMinutes() : d.getMinutes()) * 60
        + (now.gmt ? d.getUTCSeconds() : d.getSeconds());
    var from, to;
    if (a.length === 1) { return Math.floor(seconds / 3600) === a[0]; }
    else if (a.length === 2) { from = a[0] * 3600; to = a[1] * 3600 + 3599; }
    else if (a.length === 4) { from = a[0] * 3600 + a[1] * 60; to = a[2] * 3600 + a[3] * 60 + 59; }
    else if (a.length === 6) { from = a[0] * 3600 + a[1] * 60 + a[2]; to = a[3] * 3600 + a[4] * 60 + a[5]; }
    else return false;
    return from <= to ? (seconds >= from && seconds <= to) : (seconds >= from || seconds <= to);
}
function dateRange() {
    var now = pacNow(arguments);
    var d = now.date;
    var day = now.gmt ? d.getUTCDate() : d.getDate(), month = now.gmt ? d.getUTCMonth() : d.getMonth();
    var year = now.gmt ? d.getUTCFullYear() : d.getFullYear();
    var parts = now.args.map(function (v) {
        var m = pacMonths.indexOf(String(v));
        if (m >= 0) return { month: m };
        var n = Number(v);
        return n > 31 ? { year: n } : { day: n };
    });
    function value(p, ref) {
        return (p.year !== undefined ? p.year : ref.year) * 10000 + (p.month !== undefined ? p.month : ref.month) * 100
            + (p.day !== undefined ? p.day : ref.day);
    }
    var today = { year: year, month: month, day: day };
    if (parts.length === 1) {
        var p = parts[0];
        return (p.day === undefined || p.day === day) && (p.month === undefined || p.month === month)
            && (p.year === undefined || p.year === year);
    }
    if (parts.length % 2 !== 0) return false;
    var half = parts.length / 2;
    var from = {}, to = {};
    for (var i = 0; i < half; ++i) { Object.assign(from, parts[i]); Object.assign(to, parts[half + i]); }
    var ref = { year: from.year !== undefined ? year : 0, month: from.month !== undefined ? month : 0,
        day: from.day !== undefined ? day : 0 };
    var masked = { year: from.year !== undefined ? year : 0, month: from.month !== undefined ? month : 0,
        day: from.day !== undefined ? day : 0 };
    var f = value(from, ref), t = value(to, ref), n = value(masked, today);
    return f <= t ? (n >= f && n <= t) : (n >= f || n <= t);
}
)js";

struct RuntimeDeleter {
    void operator()(JSRuntime* runtime) const { JS_FreeRuntime(runtime); }
};
struct ContextDeleter {
    void operator()(JSContext* context) const { JS_FreeContext(context); }
};

struct Deadline {
    std::chrono::steady_clock::time_point at;
};

int interrupt(JSRuntime*, void* opaque)
{
    return std::chrono::steady_clock::now() >= static_cast<Deadline*>(opaque)->at ? 1 : 0;
}

std::optional<std::string> resolve_v4(std::string const& host)
{
    try {
        boost::asio::io_context context;
        boost::asio::ip::tcp::resolver resolver(context);
        for (auto const& entry : resolver.resolve(boost::asio::ip::tcp::v4(), host, "")) {
            auto const address = entry.endpoint().address();
            if (address.is_v4())
                return address.to_string();
        }
    } catch (std::exception const&) {
    }
    return std::nullopt;
}

// The resolver that the context's opaque pointer names, else the system's.
std::optional<std::string> resolve_in(JSContext* context, std::string const& host)
{
    auto const* resolve = static_cast<PacResolver const*>(JS_GetContextOpaque(context));
    return resolve != nullptr && *resolve ? (*resolve)(host) : resolve_v4(host);
}

JSValue dns_resolve(JSContext* context, JSValueConst, int count, JSValueConst* arguments)
{
    if (count < 1)
        return JS_NULL;
    char const* host = JS_ToCString(context, arguments[0]);
    if (host == nullptr)
        return JS_EXCEPTION;
    std::string const name(host);
    JS_FreeCString(context, host);
    auto const address = resolve_in(context, name);
    return address ? JS_NewString(context, address->c_str()) : JS_NULL;
}

JSValue my_ip_address(JSContext* context, JSValueConst, int, JSValueConst*)
{
    std::string name;
    try {
        name = boost::asio::ip::host_name();
    } catch (std::exception const&) {
    }
    auto address = name.empty() ? std::nullopt : resolve_in(context, name);
    return JS_NewString(context, address.value_or("127.0.0.1").c_str());
}

// The pending exception's text; a null exception is the memory limit.
std::string exception_text(JSContext* context)
{
    JsValue const exception(context, JS_GetException(context));
    std::string text = "out of memory";
    if (!JS_IsNull(exception.get())) {
        if (char const* message = JS_ToCString(context, exception.get())) {
            text = message;
            JS_FreeCString(context, message);
        }
    }
    return text;
}

// The helpers compiled once per process: every evaluation runs them in a fresh runtime, and reading their
// bytecode costs a fraction of parsing them again. Empty when they could not be compiled (they are then parsed).
std::string const& compiled_helpers()
{
    static std::string const bytecode = [] {
        std::string compiled;
        std::unique_ptr<JSRuntime, RuntimeDeleter> runtime(JS_NewRuntime());
        std::unique_ptr<JSContext, ContextDeleter> context(runtime ? JS_NewContext(runtime.get()) : nullptr);
        if (!context)
            return compiled;
        std::string const text(helpers);
        JsValue const function(context.get(),
            JS_Eval(context.get(), text.c_str(), text.size(), "pac-helpers.js",
                JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY));
        if (function.is_exception())
            return compiled;
        std::size_t size = 0;
        if (std::uint8_t* bytes = JS_WriteObject(context.get(), &size, function.get(), JS_WRITE_OBJ_BYTECODE)) {
            compiled.assign(reinterpret_cast<char const*>(bytes), size);
            js_free(context.get(), bytes);
        }
        return compiled;
    }();
    return bytecode;
}

Result<> evaluate(JSContext* context, std::string_view code, char const* name)
{
    std::string const text(code);
    JsValue const value(context, JS_Eval(context, text.c_str(), text.size(), name, JS_EVAL_TYPE_GLOBAL));
    if (value.is_exception())
        return failure("run the PAC script", exception_text(context));
    return {};
}

Result<> evaluate_helpers(JSContext* context)
{
    auto const& bytecode = compiled_helpers();
    if (bytecode.empty())
        return evaluate(context, helpers, "pac-helpers.js");
    JSValue function = JS_ReadObject(
        context, reinterpret_cast<std::uint8_t const*>(bytecode.data()), bytecode.size(), JS_READ_OBJ_BYTECODE);
    if (JS_IsException(function))
        return failure("run the PAC script", exception_text(context));
    // JS_EvalFunction takes the function over.
    JsValue const value(context, JS_EvalFunction(context, function));
    if (value.is_exception())
        return failure("run the PAC script", exception_text(context));
    return {};
}

} // namespace

Result<std::string> find_proxy_for_url(
    std::string_view script, std::string_view url, std::string_view host, PacLimits limits, PacResolver const& resolve)
{
    std::unique_ptr<JSRuntime, RuntimeDeleter> runtime(JS_NewRuntime());
    if (!runtime)
        return failure("run the PAC script", "the runtime could not be created");
    Deadline deadline { std::chrono::steady_clock::now() + limits.time };
    JS_SetMemoryLimit(runtime.get(), limits.memory_bytes);
    JS_SetMaxStackSize(runtime.get(), limits.stack_bytes);
    JS_SetInterruptHandler(runtime.get(), interrupt, &deadline);
    std::unique_ptr<JSContext, ContextDeleter> context(JS_NewContext(runtime.get()));
    if (!context)
        return failure("run the PAC script", "the context could not be created");
    auto* js = context.get();
    JS_SetContextOpaque(js, const_cast<PacResolver*>(&resolve));
    JsValue function;
    {
        JsValue const global(js, JS_GetGlobalObject(js));
        JS_SetPropertyStr(js, global.get(), "dnsResolve", JS_NewCFunction(js, dns_resolve, "dnsResolve", 1));
        JS_SetPropertyStr(js, global.get(), "myIpAddress", JS_NewCFunction(js, my_ip_address, "myIpAddress", 0));
        auto ready = evaluate_helpers(js);
        if (ready)
            ready = evaluate(js, script, "proxy.pac");
        if (!ready)
            return std::unexpected(ready.error());
        function = JsValue(js, JS_GetPropertyStr(js, global.get(), "FindProxyForURL"));
    }
    if (!JS_IsFunction(js, function.get()))
        return failure("run the PAC script", "it has no function FindProxyForURL");
    std::string const url_text(url);
    std::string const host_text(host);
    JsValue answer;
    {
        std::array<JsValue, 2> const arguments { JsValue(js, JS_NewStringLen(js, url_text.data(), url_text.size())),
            JsValue(js, JS_NewStringLen(js, host_text.data(), host_text.size())) };
        std::array<JSValue, 2> values { arguments[0].get(), arguments[1].get() };
        answer = JsValue(js, JS_Call(js, function.get(), JS_UNDEFINED, 2, values.data()));
    }
    function.reset();
    if (answer.is_exception())
        return failure("run the PAC script", exception_text(js));
    if (!JS_IsString(answer.get()))
        return failure("run the PAC script", "FindProxyForURL didn't answer with a string");
    char const* text = JS_ToCString(js, answer.get());
    std::string result = text == nullptr ? std::string() : std::string(text);
    JS_FreeCString(js, text);
    return result;
}

} // namespace larkspire::proxy
