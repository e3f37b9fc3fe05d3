#include "browser/bridge_pairing.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "browser/tabs.h"
#include "logs/log.h"
#include "rpa/engine/context.h"
#include "rpa/engine/own_input.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::browser {

namespace {

using namespace std::chrono_literals;

constexpr char target[] = "larkspire_app_lib::rpa::browser";
constexpr auto pairing_wait = 12s;
constexpr auto identify_wait = 15s;
constexpr auto poll = 300ms;

std::uint64_t increase(std::uint64_t before, std::uint64_t after)
{
    return after > before ? after - before : 0;
}

} // namespace

api::HostResult<> TrayAutomationContext::sleep(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
    return {};
}

std::chrono::nanoseconds TrayAutomationContext::elapsed()
{
    static auto const reference = std::chrono::steady_clock::now();
    return std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - reference);
}

api::HostResult<> ExecutionAutomationContext::check()
{
    return api::from_stop(pause::wait_while_paused(m_context));
}

api::HostResult<> ExecutionAutomationContext::sleep(std::chrono::milliseconds duration)
{
    return api::from_stop(m_context.stop_signal().sleep(duration));
}

void ExecutionAutomationContext::run_input(std::function<void()> const& action)
{
    input_filter::run_own_input(m_context.clock(), m_context.desktop_input(), action);
}

std::chrono::nanoseconds ExecutionAutomationContext::elapsed()
{
    return m_context.clock().elapsed();
}

GuardAnswer check_pairing_window(
    IpcListener& listener, LocalhostBridge& bridge, BrowserType browser, PairingEnvironment const& environment)
{
    auto const name = native_messaging::upper_name(browser);
    if (listener.extension_version(browser)) {
        bridge.cancel_pairing_token();
        LOG_INFO(target, "{} extension connected over native messaging while pairing, so pairing is cancelled", name);
        return GuardAnswer::Connected;
    }
    auto const foreground = environment.foreground();
    if (foreground && environment.browser_type_of_process(foreground->app) == browser)
        return GuardAnswer::GoOn;
    bridge.cancel_pairing_token();
    LOG_WARNING(target, "{} is not the active window, not pairing: title={}", name,
        foreground ? foreground->title : std::string());
    return GuardAnswer::Abort;
}

api::HostResult<bool> wait_for_pairing(
    AutomationContext& context, LocalhostBridge& bridge, IpcListener& listener, BrowserType browser)
{
    auto const start = context.elapsed();
    TRY(context.check());
    while (true) {
        if (bridge.pairing_token_used() || listener.extension_version(browser))
            return true;
        if (context.elapsed() - start >= pairing_wait)
            return false;
        TRY(context.sleep(poll));
        TRY(context.check());
    }
}

api::HostResult<bool> wait_for_identify(AutomationContext& context, IpcListener& listener, BrowserType browser)
{
    auto const start = context.elapsed();
    TRY(context.check());
    while (true) {
        if (listener.extension_version(browser))
            return true;
        if (context.elapsed() - start >= identify_wait)
            return false;
        TRY(context.sleep(poll));
        TRY(context.check());
    }
}

api::HostResult<bool> pair_with_bridge(AutomationContext& context, std::shared_ptr<IpcListener> const& listener,
    BrowserType browser, std::optional<desktop::WindowInfo> const& window, PairingEnvironment const& environment)
{
    auto const bridge = environment.start_bridge(listener);
    if (!bridge || !native_messaging::uses_localhost_bridge(browser))
        return false;
    auto const name = native_messaging::upper_name(browser);
    LOG_INFO(target, "Pairing {} extension with the localhost bridge on port {}", name, bridge->port());
    auto const connections = bridge->connections.load();
    auto const auth_attempts = bridge->auth_attempts.load();
    auto const token = bridge->make_pairing_token();
    auto const url = native_messaging::bridge::pairing_url(bridge->config().extension_id, bridge->port(), token);

    if (window)
        environment.activate(*window, [&](std::function<void()> const& action) { context.run_input(action); });
    TRY(context.sleep(100ms));
    // Each step only while nobody connected meanwhile and the browser is still in front.
    auto const guard = [&]() -> std::optional<bool> {
        switch (check_pairing_window(*listener, *bridge, browser, environment)) {
        case GuardAnswer::Connected:
            return true;
        case GuardAnswer::Abort:
            return false;
        case GuardAnswer::GoOn:
            break;
        }
        return std::nullopt;
    };
    if (auto const answer = guard())
        return *answer;
    TRY(environment.press_keys({ "ctrl", "n" }));
    TRY(context.sleep(300ms));
    if (auto const answer = guard())
        return *answer;
    TRY(environment.press_keys({ "ctrl", "l" }));
    TRY(context.sleep(100ms));
    if (auto const answer = guard())
        return *answer;
    TRY(environment.paste_with_restore(url, context));
    TRY(environment.press_keys({ "delete" }));
    if (auto const answer = guard())
        return *answer;
    TRY(environment.press_keys({ "enter" }));
    LOG_INFO(target, "Pairing page of {} opened", name);

    if (!TRY(wait_for_pairing(context, *bridge, *listener, browser))) {
        bridge->cancel_pairing_token();
        LOG_INFO(target,
            "{} extension did not use the pairing token, it is probably not installed. Since the pairing started, {} "
            "connections reached the localhost bridge and {} of them used a key or pairing token",
            name, increase(connections, bridge->connections.load()),
            increase(auth_attempts, bridge->auth_attempts.load()));
        return false;
    }
    if (bridge->pairing_token_used()) {
        if (TRY(wait_for_identify(context, *listener, browser)))
            return true;
        return api::internal_error(
            fmt::format("{} extension paired with the localhost bridge, but did not identify itself", name));
    }
    return guard().value_or(false);
}

void pair_browsers(std::shared_ptr<IpcListener> const& listener, PairingEnvironment const& environment)
{
    if (!listener)
        return;
    if (!environment.start_bridge(listener))
        return;
    auto const connected = connected_browsers(*listener);
    std::vector<std::pair<desktop::WindowInfo, BrowserType>> chosen;
    for (auto const& window : environment.visible_windows()) {
        auto const type = environment.browser_type_of_process(window.app);
        if (!type || !native_messaging::uses_localhost_bridge(*type)
            || std::ranges::find(connected, *type) != connected.end()
            || std::ranges::any_of(chosen, [&](auto const& entry) { return entry.second == *type; }))
            continue;
        chosen.emplace_back(window, *type);
    }
    if (chosen.empty()) {
        std::vector<std::string> names;
        for (auto const type : connected)
            names.push_back(fmt::format("\"{}\"", native_messaging::upper_name(type)));
        LOG_INFO(target, "No open browser windows to pair, connected: [{}]", fmt::join(names, ", "));
        return;
    }
    TrayAutomationContext context;
    for (auto const& [window, type] : chosen) {
        auto const name = native_messaging::upper_name(type);
        auto const paired = pair_with_bridge(context, listener, type, window, environment);
        if (!paired)
            LOG_WARNING(target, "{}", paired.error().message());
        else if (*paired)
            LOG_INFO(target, "{} extension paired with the localhost bridge", name);
        else
            LOG_WARNING(target, "Could not pair {} extension with the localhost bridge", name);
    }
}

} // namespace larkspire::rpa::browser
