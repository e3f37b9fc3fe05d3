#include "browser/browser_start.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "base/try.h"
#include "browser/extension_connection.h"
#include "browser/extension_update.h"
#include "logs/log.h"
#include "rpa/api/arguments.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::browser {

namespace {

using namespace std::chrono_literals;
using Kind = native_messaging::BrowserClientError::Kind;

bool contains(std::vector<BrowserType> const& types, BrowserType type)
{
    return std::ranges::find(types, type) != types.end();
}

// The search up to the chosen tab; none: no tab (only with the phase "connectedBrowsers").
api::HostResult<std::optional<FoundTab>> search(RpaContext& context, BrowserEnvironment const& environment,
    api::ScriptRunner* runner, IpcListener& listener, BrowserStartOptions const& options,
    std::optional<BrowserSearchPhase> phase, std::string const& label)
{
    bool const allow_multiple = options.allow_multiple_tabs.value_or(true);
    if (phase != BrowserSearchPhase::OtherBrowsers) {
        std::vector<BrowserType> asked;
        for (;;) {
            listener.log_connections();
            std::vector<BrowserType> fresh;
            for (auto const type : connected_browsers(listener)) {
                if (!contains(asked, type))
                    fresh.push_back(type);
            }
            for (auto const type : fresh)
                TRY(update_extensions(context, environment, runner, listener, type));
            auto const tabs = TRY(query_tabs(context, listener, fresh, options.patterns, 6));
            if (!tabs.empty())
                return std::optional(TRY(pick_tab(context, environment, tabs, label, allow_multiple, true)));
            asked.insert(asked.end(), fresh.begin(), fresh.end());
            std::chrono::duration<double> const age = std::chrono::steady_clock::now() - listener.started();
            if (age >= 10s)
                break;
            auto const remaining = 10s - age;
            LOG_INFO(browser_target,
                "IPC listener started {:.2f}s ago, waiting at most {:.2f}s for more extensions to connect", age.count(),
                remaining.count());
            auto const start = context.clock().elapsed();
            bool more = false;
            for (;;) {
                TRY(api::from_stop(pause::wait_while_paused(context)));
                auto const now_connected = connected_browsers(listener);
                if (std::ranges::any_of(now_connected, [&](BrowserType type) { return !contains(asked, type); })) {
                    more = true;
                    break;
                }
                if (context.clock().elapsed() - start >= remaining)
                    break;
                TRY(api::from_stop(context.stop_signal().sleep(100ms)));
            }
            if (!more)
                break;
        }
        if (phase == BrowserSearchPhase::ConnectedBrowsers)
            return std::optional<FoundTab>();
    }

    SearchOptions const search_options { options.patterns, allow_multiple };
    std::optional<BrowserType> active_type;
    if (options.install_active_window.value_or(false)) {
        LOG_DEBUG(browser_target, "No match in connected browsers, checking active window");
        TRY(api::from_stop(pause::wait_while_paused(context)));
        auto const active = active_window(environment);
        std::optional<BrowserType> type;
        if (!active)
            LOG_WARNING(browser_target, "Could not check active window: No active window");
        else if (active->title.empty() || !(type = browser_type_of_process(active->process_name)))
            LOG_DEBUG(browser_target, "Active window is not a browser: {}", active->title);
        if (type) {
            active_type = type;
            if (contains(connected_browsers(listener), *type)) {
                LOG_DEBUG(
                    browser_target, "Active window browser {} already checked", native_messaging::upper_name(*type));
            } else {
                LOG_DEBUG(browser_target, "Active window is {} (title {}), checking extension connection",
                    native_messaging::upper_name(*type), active->title);
                auto tab = TRY(
                    ensure_extension(context, environment, runner, listener, *type, active, search_options, label));
                if (tab)
                    return tab;
            }
        }
    }
    if (options.install_open_browsers.value_or(false)) {
        LOG_DEBUG(browser_target, "No match yet, checking all open browser windows");
        auto skip = connected_browsers(listener);
        if (active_type)
            skip.push_back(*active_type);
        auto const open = TRY(detect_open_browsers(context, environment));
        if (open.empty())
            return api::user_error(
                fmt::format("Geen browser vensters gevonden. Open een browser met een tabblad voor {}.", label));
        for (auto const& browser : open) {
            if (contains(skip, browser.type))
                continue;
            auto tab = TRY(ensure_extension(
                context, environment, runner, listener, browser.type, browser.window, search_options, label));
            if (tab)
                return tab;
        }
    }
    return std::optional(TRY(pick_tab(context, environment, {}, label, allow_multiple, false)));
}

// From the chosen tab to the browser in front.
api::HostResult<> start(
    RpaContext& context, BrowserEnvironment const& environment, IpcListener& listener, FoundTab const& tab)
{
    auto const name = std::string(native_messaging::upper_name(tab.browser));
    {
        auto const version = listener.extension_version(tab.browser);
        auto session = context.browser_session().lock();
        session->browser = name;
        if (version)
            session->extension_versions[name] = *version;
    }
    TRY(api::from_stop(pause::wait_while_paused(context)));
    LOG_INFO(browser_target, "Starting browser {} by activating tab ({}, {})", name, tab.tab.tab_id, tab.tab.window_id);
    auto reply = start_session(listener, tab);
    if (!reply && reply.error().kind == Kind::NoResponse) {
        LOG_WARNING(browser_target, "No response from {} to start, retrying once", name);
        reply = start_session(listener, tab);
    }
    if (!reply) {
        if (reply.error().kind == Kind::NoResponse)
            return api::internal_error(fmt::format("No response from {}", name));
        if (reply.error().kind == Kind::ExtensionError)
            return api::internal_error(fmt::format("Error starting browser: {}", reply.error().text));
        return api::internal_error(reply.error().text);
    }
    if (reply->data.is_null() || reply->data == false) {
        LOG_ERROR(browser_target, "Unexpected response: {}", reply->data.dump());
        return api::internal_error("Incorrect response from browser_code");
    }
    context.browser_session().lock()->started = true;

    auto const start_time = context.clock().elapsed();
    for (;;) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        std::optional<BrowserType> front_type;
        if (environment.windows) {
            if (auto const front = environment.windows->desktop().foreground()) {
                auto const pid = environment.windows->desktop().process_id(*front);
                if (auto const process = environment.windows->process_name(pid))
                    front_type = browser_type_of_process(*process);
            }
        }
        if (front_type == tab.browser)
            break;
        if (context.clock().elapsed() - start_time >= 1s) {
            LOG_ERROR(browser_target,
                "Active window is not the same as the browser window: title={}, process browser={} != {}",
                debug_quoted(environment.windows ? environment.windows->foreground_title() : std::string()),
                front_type ? std::string(native_messaging::upper_name(*front_type)) : std::string("None"), name);
            return api::internal_error(fmt::format("Browser {} kwam niet op de voorgrond. Probeer het opnieuw.", name));
        }
        TRY(api::from_stop(context.stop_signal().sleep(100ms)));
    }

    auto const cover = desktop::window_cover_of(context);
    if (auto const active = active_window(environment); active && cover) {
        cover->set_target(active->window);
        TRY(desktop::uncover_target(context));
    }
    if (environment.windows) {
        auto const area = environment.windows->active_window_area();
        if (area)
            context.set_default_area(*area, true);
        else
            LOG_WARNING(browser_target, "No active window area: {}", area.error().message());
    }
    return {};
}

} // namespace

std::string search_label(BrowserStartOptions const& options)
{
    return options.description ? *options.description : quoted_list(options.patterns);
}

native_messaging::Reply start_session(IpcListener& listener, FoundTab const& tab)
{
    return listener.request(tab.browser, "browser_code",
        Json { { "args", Json::array({ tab.tab.tab_id, tab.tab.window_id }) }, { "method", "start" } }, 10s);
}

api::HostResult<Json> browser_start(
    api::HostCall const& call, RpaContext& context, BrowserEnvironment const& environment)
{
    BrowserStartOptions options;
    if (!api::json_argument(call, 0).is_null())
        options = TRY(api::argument<BrowserStartOptions>(call, 0));
    std::optional<BrowserSearchPhase> phase;
    if (!api::json_argument(call, 1).is_null())
        phase = TRY(api::argument<BrowserSearchPhase>(call, 1));

    auto const cover = desktop::window_cover_of(context);
    std::optional<std::optional<desktop::ProcessInfo>> saved_target;
    if (cover)
        saved_target = cover->target();
    context.browser_session().lock()->start_called = true;

    auto const result = [&]() -> api::HostResult<Json> {
        if (options.patterns.empty())
            return api::internal_error("patterns must be a non-empty list of regex strings");
        auto const label = search_label(options);
        auto const listener = environment.listener();
        if (!listener)
            return api::internal_error("IPC listener not running.");
        if (phase == BrowserSearchPhase::OtherBrowsers)
            LOG_DEBUG(browser_target, "Continuing the browser search for: {}", label);
        else
            LOG_INFO(
                browser_target, "Starting browser search for: {} (patterns: {})", label, quoted_list(options.patterns));
        auto const tab = TRY(search(context, environment, call.run_scripts, *listener, options, phase, label));
        if (!tab)
            return Json(false);
        TRY(start(context, environment, *listener, *tab));
        return Json(true);
    }();
    if (!(result && *result == true) && saved_target)
        cover->restore_target(std::move(*saved_target));
    return result;
}

} // namespace larkspire::rpa::browser
