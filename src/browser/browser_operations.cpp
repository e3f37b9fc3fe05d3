#include "browser/browser_operations.h"

#include <algorithm>

#include "base/try.h"
#include "browser/browser_start.h"
#include "browser/host_logs.h"
#include "browser/page_code.h"
#include "browser/session_end.h"
#include "rpa/api/arguments.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::browser {

namespace {

// Null is nothing: the script receives undefined.
api::CallResult answer(Json value)
{
    if (value.is_null())
        return std::optional<Json>();
    return std::optional<Json>(std::move(value));
}

api::CallResult browser_code_call(RpaContext& context, BrowserEnvironment const& environment, api::HostCall const& call)
{
    auto const method = TRY(api::string_argument(call, 0));
    Json const& args = api::json_argument(call, 1);
    auto const timeout = TRY(api::optional_number_argument(call, 2)).value_or(10.0);
    auto reply = TRY(
        browser_code(context, environment, method, args.is_null() ? std::nullopt : std::optional<Json>(args), timeout));
    return answer(std::move(reply.data));
}

api::CallResult page_html_call(RpaContext& context, BrowserEnvironment const& environment, api::HostCall const& call)
{
    auto const options = TRY(api::options_argument<PageHtmlOptions>(call, 0));
    return answer(TRY(page_html(context, environment, options.upload.value_or(true), options.timeout.value_or(10.0))));
}

} // namespace

api::GroupResult BrowserOperations::call_api(RpaContext& context, api::HostCall const& call)
{
    if (call.name == "browserStart") {
        auto started = browser_start(call, context, *m_environment);
        if (!started)
            return api::CallResult(std::unexpected(started.error()));
        return answer(std::move(*started));
    }
    if (call.name == "browserCode")
        return browser_code_call(context, *m_environment, call);
    if (call.name == "browserPageHtml")
        return page_html_call(context, *m_environment, call);
    return api::not_handled;
}

BrowserCompanions browser_companions(std::shared_ptr<BrowserEnvironment const> environment)
{
    return BrowserCompanions {
        .announce_execution =
            [environment](std::string const& execution_id) {
                if (auto const listener = environment->listener())
                    start_host_logs(*listener, execution_id);
            },
        .collect_host_logs =
            [environment] {
                if (auto const listener = environment->listener())
                    collect_host_logs(*listener);
            },
        .has_page = [](RpaContext& context) { return context.browser_session().lock()->started; },
        .upload_page_html = [environment](RpaContext& context, std::chrono::milliseconds timeout) -> api::HostResult<> {
            TRY(page_html(context, *environment, true, std::chrono::duration<double>(timeout).count()));
            return {};
        },
        .end_browser_session = [environment](RpaContext& context) { end_browser_session(context, *environment); },
    };
}

} // namespace larkspire::rpa::browser
