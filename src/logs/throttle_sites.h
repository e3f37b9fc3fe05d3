// The program's throttled call sites (see throttle.h), one record each unless the comment names several calls.
// Log through them with logs::log_throttled(logs::sites::token_refresh, std::source_location::current(), text).
#pragma once

#include <chrono>

#include "logs/throttle.h"

namespace larkspire::logs::sites {

using std::chrono::seconds;

// The token refresh.
constinit inline LogThrottle token_refresh { Level::Debug, seconds(300), "larkspire_app_lib::auth" };
// The error screen's log line.
constinit inline LogThrottle error_screen { Level::Error, seconds(3600), "larkspire_app_lib::auth" };
// Shared by the request-failure, request-result and request-path loggers of the HTTP client.
constinit inline LogThrottle http_requests { Level::Debug, seconds(300), "larkspire_app_lib::http" };
// The pin check of the web host.
constinit inline LogThrottle web_pin_check { Level::Warning, seconds(3600), "larkspire_app_lib::http" };
// The proxy lookup (two calls).
constinit inline LogThrottle proxy_lookup { Level::Debug, seconds(3600), "larkspire_app_lib::proxy" };
// The progress window update and the execution's progress windows, one site.
constinit inline LogThrottle progress_windows { Level::Error, seconds(3600), "larkspire_app_lib::windows" };
// The execution's use of the input filter.
constinit inline LogThrottle input_filter_execution { Level::Error, seconds(3600),
    "larkspire_app_lib::rpa::input_filter" };
// The input filter's report.
constinit inline LogThrottle input_filter_report { Level::Warning, seconds(3600),
    "larkspire_app_lib::rpa::input_filter" };
// Setting the clipboard (keeping a text out of the clipboard history).
constinit inline LogThrottle clipboard_set { Level::Warning, seconds(3600), "rpa" };
// The window cover (three calls).
constinit inline LogThrottle window_cover { Level::Warning, seconds(60), "rpa" };
// Reading the clipboard (data announced but unreadable).
constinit inline LogThrottle clipboard_read { Level::Warning, seconds(60), "rpa" };
// Sending a message to a window with a time-out (a window that does not answer).
constinit inline LogThrottle window_message { Level::Error, seconds(60), "rpa" };
// The localhost bridge's warnings: accept failures and failed handshakes (four calls).
constinit inline LogThrottle bridge_warnings { Level::Warning, seconds(3600),
    "larkspire_app_lib::native_messaging::bridge" };
// The localhost bridge's connection handler ("An extension is waiting to be paired:").
constinit inline LogThrottle bridge_pairing { Level::Info, seconds(300),
    "larkspire_app_lib::native_messaging::bridge" };
// The localhost bridge's refused pairing tokens (three calls): one guess after the other must not fill the disk.
constinit inline LogThrottle bridge_token_rejections { Level::Info, seconds(3600),
    "larkspire_app_lib::native_messaging::bridge" };
// The IPC listener's failed accepts (two calls).
constinit inline LogThrottle ipc_accept_errors { Level::Error, seconds(3600),
    "larkspire_app_lib::native_messaging::listener" };
// The IPC listener's rejected connections: failed handshakes and those past the bound (two calls).
constinit inline LogThrottle ipc_rejections { Level::Warning, seconds(3600),
    "larkspire_app_lib::native_messaging::listener" };
// The update check refused.
constinit inline LogThrottle update_refused { Level::Warning, seconds(3600), "larkspire_app_lib::updater::check" };
// The update check or download failed (two calls).
constinit inline LogThrottle update_failed { Level::Error, seconds(3600), "larkspire_app_lib::updater::check" };
// The connection supervisor's fallback poll failures.
constinit inline LogThrottle supervisor_poll { Level::Debug, seconds(3600), "larkspire_app_lib::ws::supervisor" };
// The connection supervisor's fallback send failures.
constinit inline LogThrottle supervisor_send { Level::Info, seconds(3600), "larkspire_app_lib::ws::supervisor" };
// The connection supervisor's and the WebSocket connect task's warnings (four calls).
constinit inline LogThrottle supervisor_warnings { Level::Warning, seconds(3600), "larkspire_app_lib::ws::supervisor" };
// Screenshots dropped because the screenshot upload queue is full.
constinit inline LogThrottle screenshot_queue_full { Level::Warning, seconds(60), "larkspire_app_lib::rpa::upload" };

} // namespace larkspire::logs::sites
