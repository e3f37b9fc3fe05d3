// Making sure that the extension of a browser window is connected before its tabs are asked: already connected,
// connecting by itself once its window has the focus, installed but paired with the localhost bridge, or
// installed by the backend's install script; and the open browser windows, one per browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "browser/browser_environment.h"
#include "browser/tabs.h"

namespace larkspire::rpa::browser {

struct OpenBrowser {
    BrowserType type = BrowserType::Chrome;
    BrowserWindow window;
};

// What ensure_extension reads of browserStart's options.
struct SearchOptions {
    std::vector<std::string> patterns;
    bool allow_multiple_tabs = true;
};

// None: connected, but no matching tab.
api::HostResult<std::optional<FoundTab>> ensure_extension(RpaContext&, BrowserEnvironment const&, api::ScriptRunner*,
    IpcListener&, BrowserType, std::optional<BrowserWindow> const&, SearchOptions const&, std::string const& label);

// At most one window per browser type, the first met.
api::HostResult<std::vector<OpenBrowser>> detect_open_browsers(RpaContext&, BrowserEnvironment const&);

api::HostResult<bool> wait_for_extension(RpaContext&, std::uint64_t seconds, IpcListener const&, BrowserType);

api::HostResult<bool> pair_with_progress(
    RpaContext&, BrowserEnvironment const&, IpcListener&, BrowserType, std::optional<BrowserWindow> const&);

api::HostResult<> install_extension(RpaContext&, BrowserEnvironment const&, api::ScriptRunner*, IpcListener&,
    BrowserType, std::optional<BrowserWindow> const&);

} // namespace larkspire::rpa::browser
