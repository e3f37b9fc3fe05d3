// The page work of a started browser session: one of the extension's page methods run in the session's tab
// (browserCode), and the page's HTML, uploaded as the execution's HTML dump unless told not to (browserPageHtml).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "browser/browser_environment.h"
#include "native_messaging/ipc_wire.h"

namespace larkspire::rpa::browser {

// A time-out of a browser request: whole seconds up to 2^64 and the nanoseconds beyond them.
struct RequestTimeout {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    // Negative and NaN give 0; 2^64 s or more, and infinity, give 10 s; other values to the nearest nanosecond.
    static RequestTimeout from_seconds(double);
    // Seconds × 1000 plus the fraction's milliseconds, at most the largest u64.
    std::uint64_t milliseconds() const;
    double as_seconds() const;
    friend bool operator==(RequestTimeout const&, RequestTimeout const&) = default;
};

api::HostResult<native_messaging::Message> browser_code(RpaContext&, BrowserEnvironment const&,
    std::string const& method, std::optional<Json> args, double timeout_seconds);

// The reply's data; with `upload`, queued as the HTML dump of the execution too.
api::HostResult<Json> page_html(RpaContext&, BrowserEnvironment const&, bool upload, double timeout_seconds);

} // namespace larkspire::rpa::browser
