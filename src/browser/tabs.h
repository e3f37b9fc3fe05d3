// The shared steps of the browser search: which browsers have a connected extension, their tabs that match the
// search's patterns (the extension does the matching), the choice of the session's one tab, and recognising a
// browser by the executable of a window's process.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "browser/browser_environment.h"

namespace larkspire::rpa::browser {

struct Tab {
    std::int64_t tab_id = 0;
    std::int64_t window_id = 0;
    std::string title;
    std::string url;
    friend bool operator==(Tab const&, Tab const&) = default;
};

struct FoundTab {
    Tab tab;
    BrowserType browser = BrowserType::Chrome;
    friend bool operator==(FoundTab const&, FoundTab const&) = default;
};

// One element of a query_tabs reply: integer ids within i64 (no fraction), title and url texts when present;
// none when any of that does not hold.
std::optional<Tab> read_tab(Json const&);

// Sorted in BrowserType order, each once; clients that have not identified are left out.
std::vector<BrowserType> connected_browsers(IpcListener const&);

// Asks each type in turn; a browser's failure is logged and skipped; only a stop fails.
api::HostResult<std::vector<FoundTab>> query_tabs(RpaContext&, IpcListener&, std::vector<BrowserType> const& types,
    std::vector<std::string> const& patterns, std::uint64_t timeout_seconds);

// The one tab of the session, or the user errors for none and for several when they are not allowed. With
// `activate`, the first visible window of the tab's browser comes to the front and becomes the cover's target.
api::HostResult<FoundTab> pick_tab(RpaContext&, BrowserEnvironment const&, std::vector<FoundTab> const& tabs,
    std::string const& label, bool allow_multiple, bool activate);

// By the executable's file name: chrome, chromium, msedge, firefox, opera (any case, ".exe" dropped), and the
// names under which Linux installs them.
std::optional<BrowserType> browser_type_of_process(std::string_view name);

// The foreground window; none when there is none or no desktop.
std::optional<BrowserWindow> active_window(BrowserEnvironment const&);

// ["a", "b"]: each text in double quotes with backslash escapes, separated by ", ".
std::string quoted_list(std::vector<std::string> const&);
std::string upper_names(std::vector<BrowserType> const&);

} // namespace larkspire::rpa::browser
