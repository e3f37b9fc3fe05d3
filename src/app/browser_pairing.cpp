#include "app/browser_pairing.h"

#include "browser/tabs.h"
#include "native_messaging/registration.h"
#include "platform/linux/xdg_browser_hosts.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/desktop/keyboard.h"

namespace larkspire::app {

rpa::browser::PairingEnvironment pairing_environment(ExecutionDesktop const& desktop)
{
    rpa::browser::PairingEnvironment environment;
    environment.start_bridge = [](std::shared_ptr<native_messaging::IpcListener> listener) {
        auto config = native_messaging::bridge::default_config();
        config.diagnose = [](native_messaging::BrowserType type) {
            return native_messaging::registration::diagnose(type, platform::linux::XdgBrowserHosts::of_process());
        };
        return native_messaging::bridge::start(std::move(listener), std::move(config));
    };
    auto const windows = desktop.windows;
    environment.activate = [windows](auto const& window, auto const& run_input) {
        if (windows)
            (void)windows->window_activate(window, run_input);
    };
    environment.foreground = [windows]() -> std::optional<rpa::desktop::WindowInfo> {
        if (!windows)
            return std::nullopt;
        auto const window = windows->desktop().foreground();
        return window ? windows->window_info(*window) : std::nullopt;
    };
    environment.visible_windows
        = [windows] { return windows ? windows->visible_windows() : std::vector<rpa::desktop::WindowInfo> {}; };
    environment.browser_type_of_process = rpa::browser::browser_type_of_process;
    auto const input = desktop.input;
    environment.press_keys = [input](std::vector<std::string> const& keys) -> rpa::api::HostResult<> {
        if (!input)
            return rpa::api::internal_error("No keyboard to pair the browser with");
        return rpa::input::hotkey(rpa::input::Pacing(*input), keys);
    };
    environment.paste_with_restore = [input, clipboard = desktop.clipboard](std::string const& text,
                                         rpa::browser::AutomationContext& context) -> rpa::api::HostResult<> {
        if (!input || !clipboard)
            return rpa::api::internal_error("No keyboard or clipboard to pair the browser with");
        return rpa::clipboard::paste_with_restore(*clipboard, rpa::input::Pacing(*input), text,
            [&context](std::chrono::nanoseconds duration) -> rpa::StopResult {
                if (!context.sleep(std::chrono::duration_cast<std::chrono::milliseconds>(duration)))
                    return rpa::execution_stopped;
                return {};
            });
    };
    return environment;
}

} // namespace larkspire::app
