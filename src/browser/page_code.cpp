#include "browser/page_code.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "logs/log.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::browser {

RequestTimeout RequestTimeout::from_seconds(double seconds)
{
    if (std::isnan(seconds) || seconds <= 0)
        return {};
    // 2^64 is exact as a double; everything below it has whole seconds that fit u64.
    if (seconds >= 18446744073709551616.0)
        return { 10, 0 };
    double whole = std::floor(seconds);
    auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    auto secs = static_cast<std::uint64_t>(whole);
    if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        if (secs == std::numeric_limits<std::uint64_t>::max())
            return { secs, 999'999'999 };
        ++secs;
    }
    return { secs, static_cast<std::uint32_t>(nanos) };
}

std::uint64_t RequestTimeout::milliseconds() const
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t const fraction = nanoseconds / 1'000'000;
    if (seconds > (max - fraction) / 1000)
        return max;
    return seconds * 1000 + fraction;
}

double RequestTimeout::as_seconds() const
{
    return static_cast<double>(seconds) + static_cast<double>(nanoseconds) / 1e9;
}

api::HostResult<native_messaging::Message> browser_code(RpaContext& context, BrowserEnvironment const& environment,
    std::string const& method, std::optional<Json> args, double timeout_seconds)
{
    auto const browser = context.browser_session().lock()->browser;
    if (!browser)
        return api::internal_error(fmt::format("Browser not started. Call browserStart() before calling {}.", method));
    if (!args || args->is_null())
        args = Json::array();
    LOG_INFO(browser_target, "Sending browser_code IPC message to browser: {} - {}", method, args->dump());
    auto const timeout = RequestTimeout::from_seconds(timeout_seconds);
    Json data { { "args", *args }, { "method", method }, { "timeout_ms", timeout.milliseconds() } };
    auto const listener = environment.listener();
    if (!listener)
        return api::internal_error("IPC listener not running.");
    auto const type = native_messaging::browser_type_from_name(*browser);
    if (!type)
        return api::internal_error(fmt::format("No client found for browser type {}", *browser));
    auto reply
        = listener->request(*type, "browser_code", std::move(data), native_messaging::Timeout(timeout.as_seconds()));
    if (!reply) {
        using Kind = native_messaging::BrowserClientError::Kind;
        auto const& error = reply.error();
        if (error.kind == Kind::NoResponse)
            return api::internal_error(fmt::format(
                "Browser message '{}' could not send or timed out after {}s", method, timeout.as_seconds()));
        if (error.kind == Kind::ExtensionError)
            return api::internal_error(fmt::format("Browser error for {}: {}", method, error.text));
        return api::internal_error(error.text);
    }
    return std::move(*reply);
}

api::HostResult<Json> page_html(
    RpaContext& context, BrowserEnvironment const& environment, bool upload, double timeout_seconds)
{
    auto reply = TRY(browser_code(context, environment, "getPageHtml", Json::array(), timeout_seconds));
    if (upload) {
        environment.queue_upload(context.backend(), upload::UploadKind::HtmlDumps,
            upload::PreparedBody {
                .path = fmt::format("computerapp/htmldump/{}/{}", backend::path_segment(context.execution_id()),
                    backend::path_segment(reply.id)),
                .body = reply.data.dump(),
                .content_type = "application/json",
            },
            fmt::format("HTML dump {}", reply.id), 20);
    }
    return std::move(reply.data);
}

} // namespace larkspire::rpa::browser
