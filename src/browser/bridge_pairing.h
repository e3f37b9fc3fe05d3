// Pairing a browser window with the localhost bridge: the agent makes a one-time token and opens the extension's
// pair.html with it by typing into the browser like a user (new window, address bar, paste, enter), then waits
// until the extension has used the token and identified itself. From an execution or from the tray.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/localhost_bridge.h"
#include "rpa/desktop/windows.h"
#include "rpa/engine/host_call.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::browser {

using native_messaging::BrowserType;
using native_messaging::IpcListener;
using native_messaging::bridge::LocalhostBridge;

// How the pairing waits, acts and counts time: an execution's pause, stop and active time, or the tray's plain
// sleeps. Used on one thread.
class AutomationContext {
public:
    virtual ~AutomationContext() = default;
    virtual api::HostResult<> check() = 0;
    virtual api::HostResult<> sleep(std::chrono::milliseconds) = 0;
    // One synthetic input action (the clicks of a window activation).
    virtual void run_input(std::function<void()> const& action) = 0;
    virtual std::chrono::nanoseconds elapsed() = 0;
};

// The tray's: never paused or stopped; time since a process-wide instant taken at the first call.
class TrayAutomationContext final : public AutomationContext {
public:
    api::HostResult<> check() override { return {}; }
    api::HostResult<> sleep(std::chrono::milliseconds) override;
    void run_input(std::function<void()> const& action) override { action(); }
    std::chrono::nanoseconds elapsed() override;
};

// An execution's: waits while paused, ends with ExecutionStopped, input as the execution's own, active time.
// Borrows the context.
class ExecutionAutomationContext final : public AutomationContext {
public:
    explicit ExecutionAutomationContext(RpaContext& context)
        : m_context(context)
    {
    }
    api::HostResult<> check() override;
    api::HostResult<> sleep(std::chrono::milliseconds) override;
    void run_input(std::function<void()> const& action) override;
    std::chrono::nanoseconds elapsed() override;

private:
    RpaContext& m_context;
};

// What the pairing does to the user's desktop and how it finds the bridge; each part can be replaced in tests.
struct PairingEnvironment {
    // The process's bridge, started on first use; none when it can't start.
    std::function<std::shared_ptr<LocalhostBridge>(std::shared_ptr<IpcListener>)> start_bridge
        = [](std::shared_ptr<IpcListener> listener) { return native_messaging::bridge::start(std::move(listener)); };
    // Brings the window to the front, its clicks through the runner; the outcome isn't looked at.
    std::function<void(desktop::WindowInfo const&, desktop::OwnInputRunner const&)> activate;
    // The foreground window with its process's file name; none when no window is in front.
    std::function<std::optional<desktop::WindowInfo>()> foreground;
    // The visible titled windows, in the system's order.
    std::function<std::vector<desktop::WindowInfo>()> visible_windows;
    std::function<std::optional<BrowserType>(std::string_view process_name)> browser_type_of_process;
    // Presses the keys in order and releases them in reverse.
    std::function<api::HostResult<>(std::vector<std::string> const&)> press_keys;
    // Puts the text on the clipboard, presses ctrl+v, rests through the context and puts the earlier text back.
    std::function<api::HostResult<>(std::string const&, AutomationContext&)> paste_with_restore;
};

enum class GuardAnswer { GoOn, Connected, Abort };

// Paired (true: this browser's extension is connected, by the pairing or otherwise), not paired, or the error of
// a wait, a key or the paste. CHROME and EDGE only; other browsers are not paired. Runs on the calling thread.
api::HostResult<bool> pair_with_bridge(AutomationContext&, std::shared_ptr<IpcListener> const&, BrowserType,
    std::optional<desktop::WindowInfo> const& window, PairingEnvironment const&);

// Before each step: connected when the extension came by any road (the token is cancelled), go on while the
// browser is in front, else abort (the token is cancelled).
GuardAnswer check_pairing_window(IpcListener&, LocalhostBridge&, BrowserType, PairingEnvironment const&);

// Until the token is used or the extension connected (true), or 12 s of the context's time passed (false).
api::HostResult<bool> wait_for_pairing(AutomationContext&, LocalhostBridge&, IpcListener&, BrowserType);
// Until the extension has identified itself (true), or 15 s passed (false).
api::HostResult<bool> wait_for_identify(AutomationContext&, IpcListener&, BrowserType);

// The tray action: pairs the first open window of each bridge browser whose extension is not connected.
void pair_browsers(std::shared_ptr<IpcListener> const&, PairingEnvironment const&);

} // namespace larkspire::rpa::browser
