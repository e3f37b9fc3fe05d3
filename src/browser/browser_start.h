// browserStart: binds the execution to the one browser tab whose URL matches the script's patterns, searching the
// browsers with a connected extension, then the active window, then every open browser window (the last two
// connect, pair or install the extension as needed), starts the extension's session on the tab and checks that
// the browser came to the front.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "browser/browser_environment.h"
#include "browser/tabs.h"

namespace larkspire::rpa::browser {

struct BrowserStartOptions {
    std::vector<std::string> patterns;
    std::optional<std::string> description;
    std::optional<bool> allow_multiple_tabs;
    std::optional<bool> install_active_window;
    std::optional<bool> install_open_browsers;
};

constexpr auto json_record(json::Tag<BrowserStartOptions>)
{
    return json::record<BrowserStartOptions>("BrowserStartOptions",
        json::required("patterns", &BrowserStartOptions::patterns),
        json::optional("description", &BrowserStartOptions::description),
        json::optional("allowMultipleTabs", &BrowserStartOptions::allow_multiple_tabs),
        json::optional("installActiveWindow", &BrowserStartOptions::install_active_window),
        json::optional("installOpenBrowsers", &BrowserStartOptions::install_open_browsers))
        .refusing_unknown_fields();
}

enum class BrowserSearchPhase { ConnectedBrowsers, OtherBrowsers };
constexpr auto json_enum(json::Tag<BrowserSearchPhase>)
{
    return json::enumeration<BrowserSearchPhase>("connectedBrowsers", "otherBrowsers");
}

// The description, else the patterns as a list of quoted texts.
std::string search_label(BrowserStartOptions const&);

// The JSON boolean of the call; false only for the phase "connectedBrowsers" without a matching tab.
api::HostResult<Json> browser_start(api::HostCall const&, RpaContext&, BrowserEnvironment const&);

// "browser_code" "start" [tabId, windowId] to the tab's browser, 10 s.
native_messaging::Reply start_session(IpcListener&, FoundTab const&);

} // namespace larkspire::rpa::browser
