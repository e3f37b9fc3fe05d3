#include "browser/extension_connection.h"

#include <fmt/format.h>

#include "base/try.h"
#include "browser/extension_update.h"
#include "browser/profiles.h"
#include "logs/log.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::browser {

namespace {

using namespace std::chrono_literals;

void activate(RpaContext& context, BrowserEnvironment const& environment, BrowserWindow const& window)
{
    if (environment.windows) {
        desktop::WindowInfo const info { window.title, window.process_name, window.window, window.process_id };
        (void)environment.windows->window_activate(info, desktop::own_input_runner(context));
    }
    if (auto const& cover = desktop::window_cover_of(context))
        cover->set_target(window.window);
}

api::HostResult<bool> pair(RpaContext& context, BrowserEnvironment const& environment, IpcListener& listener,
    BrowserType type, std::optional<BrowserWindow> const& window)
{
    if (!environment.pair_with_bridge)
        return false;
    return environment.pair_with_bridge(context, listener, type, window);
}

bool is_stop(api::HostError const& error)
{
    return error.kind == api::HostErrorKind::ExecutionStopped;
}

} // namespace

api::HostResult<bool> wait_for_extension(
    RpaContext& context, std::uint64_t seconds, IpcListener const& listener, BrowserType type)
{
    auto const start = context.clock().elapsed();
    for (;;) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        if (listener.extension_version(type))
            return true;
        auto const whole = std::chrono::duration_cast<std::chrono::seconds>(context.clock().elapsed() - start);
        if (static_cast<std::uint64_t>(whole.count()) >= seconds)
            return false;
        TRY(api::from_stop(context.stop_signal().sleep(300ms)));
    }
}

api::HostResult<bool> pair_with_progress(RpaContext& context, BrowserEnvironment const& environment,
    IpcListener& listener, BrowserType type, std::optional<BrowserWindow> const& window)
{
    ProgressTextScope progress(environment);
    progress.set("Browserextensie verbinden. Dit kan enkele seconden duren");
    return pair(context, environment, listener, type, window);
}

api::HostResult<> install_extension(RpaContext& context, BrowserEnvironment const& environment,
    api::ScriptRunner* runner, IpcListener& listener, BrowserType type, std::optional<BrowserWindow> const& window)
{
    auto const name = native_messaging::upper_name(type);
    ProgressTextScope progress(environment);
    progress.set("Browserextensie installeren");
    LOG_INFO(browser_target, "Installing extension for {}", name);
    if (auto script = run_extension_script(context, runner, "install", type); !script) {
        if (is_stop(script.error()))
            return script;
        LOG_ERROR(browser_target, "The {} extension install script failed: {}", name, script.error().message());
        if (!TRY(wait_for_extension(context, 3, listener, type)))
            return script;
        LOG_WARNING(browser_target, "{} extension connected although its install script failed", name);
    }
    progress.set("Wachten op browserextensie");
    auto const start = context.clock().elapsed();
    for (;;) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        if (listener.extension_version(type) || has_extension_storage(environment, type))
            break;
        if (context.clock().elapsed() - start >= 45s)
            return api::internal_error(
                fmt::format("{} extension did not connect and has no storage after installation", name));
        TRY(api::from_stop(context.stop_signal().sleep(1s)));
    }
    if (!TRY(wait_for_extension(context, 5, listener, type)))
        (void)TRY(pair(context, environment, listener, type, window));
    if (TRY(wait_for_extension(context, 10, listener, type)))
        return {};
    return api::internal_error(fmt::format("Failed to connect to {} after installation", name));
}

api::HostResult<std::optional<FoundTab>> ensure_extension(RpaContext& context, BrowserEnvironment const& environment,
    api::ScriptRunner* runner, IpcListener& listener, BrowserType type, std::optional<BrowserWindow> const& window,
    SearchOptions const& options, std::string const& label)
{
    TRY(api::from_stop(pause::wait_while_paused(context)));
    auto const name = native_messaging::upper_name(type);
    LOG_DEBUG(browser_target, "Checking {} extension connection for window {}", name,
        window ? window->process_name : std::string("None"));
    if (auto const version = listener.extension_version(type)) {
        LOG_INFO(browser_target, "{} already connected with version {}", name, *version);
    } else {
        if (window)
            activate(context, environment, *window);
        TRY(api::from_stop(context.stop_signal().sleep(100ms)));
        if (TRY(wait_for_extension(context, 2, listener, type))) {
            LOG_INFO(browser_target, "{}: extension self-connected after window focus with version {}", name,
                listener.extension_version(type).value_or(""));
        } else {
            bool paired = false;
            if (!find_extension_storage(environment, type).empty()) {
                paired = TRY(pair_with_progress(context, environment, listener, type, window));
                if (paired)
                    LOG_INFO(browser_target, "{} extension paired with the localhost bridge", name);
            } else {
                LOG_INFO(browser_target, "{} has no storage of the extension, so it's currently not installed", name);
            }
            if (!paired) {
                if (auto installed = install_extension(context, environment, runner, listener, type, window);
                    !installed) {
                    if (is_stop(installed.error()))
                        return std::unexpected(installed.error());
                    LOG_ERROR(browser_target, "Installing {} extension failed: {}", name, installed.error().message());
                    return api::internal_error(
                        "Installatie browser extensie niet gelukt, zou je deze handmatig verder willen installeren?");
                }
                LOG_INFO(browser_target, "{} extension installed and connected", name);
            }
        }
    }
    TRY(update_extensions(context, environment, runner, listener, type));
    auto const tabs = TRY(query_tabs(context, listener, { type }, options.patterns, 10));
    if (tabs.empty())
        return std::optional<FoundTab>();
    return std::optional<FoundTab>(
        TRY(pick_tab(context, environment, tabs, label, options.allow_multiple_tabs, false)));
}

api::HostResult<std::vector<OpenBrowser>> detect_open_browsers(
    RpaContext& context, BrowserEnvironment const& environment)
{
    TRY(api::from_stop(pause::wait_while_paused(context)));
    LOG_DEBUG(browser_target, "Start detecting all open browsers");
    std::vector<OpenBrowser> found;
    if (environment.windows) {
        for (auto const& window : environment.windows->visible_windows()) {
            auto const type = browser_type_of_process(window.app);
            if (!type || std::ranges::any_of(found, [&](OpenBrowser const& open) { return open.type == *type; }))
                continue;
            found.push_back(OpenBrowser { *type, BrowserWindow { window.title, window.app, window.hwnd, window.pid } });
        }
    }
    std::vector<std::string> items;
    for (auto const& open : found)
        items.push_back(fmt::format("{}: {}", native_messaging::upper_name(open.type), open.window.title));
    LOG_INFO(browser_target, "Detected {} open browsers: {}", found.size(), quoted_list(items));
    return found;
}

} // namespace larkspire::rpa::browser
