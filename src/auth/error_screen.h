// The error screen of the main window and its automatic retry: the details text that the page shows and the user
// can copy, whether the failure was a connection failure, the countdown to the retry 60 s after the error, and
// the retry at once when the connection changes. Also the commands of the error page. Log lines go to
// larkspire_app_lib::auth.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"

namespace larkspire::auth {

inline constexpr std::chrono::seconds error_retry_delay { 60 };

// Shows a failure that the user must see: logs "Showing the error screen. {context}: {error}" (repeats hidden
// for an hour), fills the screen's details and connection-failure flag, shows the error screen and schedules the
// retry in 60 s, which an earlier pending retry then gives way to. Any thread; returns at once.
void handle_error(AppHandle const&, std::string_view context, Error const&);

// "{text}\n\n{product} {version} (commit {7 digits}) {platform}\nComputer: {name} ({id})\nTime: {local time}",
// the computer from the stored identity or "unknown", the time as "%Y-%m-%d %H:%M:%S %:z".
std::string error_details(AppHandle const&, std::string_view text);

// Whether the HTTP client failed to set up the connection (name resolution, a refused or reset connection, the
// TLS handshake or the pin, a connect time-out, a proxy that refused the tunnel) somewhere in the error's text.
// An HTTP status answer never counts.
bool is_connection_failure(Error const&);

// A new proxy or a new connection to the backend: when the error screen shows, resume at once (after a running
// resume), cancelling the pending retry. Nothing in cloud mode. Any thread; returns at once.
void retry_after_connection_change(AppHandle const&);

// Whole seconds until the retry, a remainder counting as one more; 0 once it is due; none without a retry.
std::optional<std::int64_t> retry_seconds(
    std::optional<std::chrono::system_clock::time_point> retry_at, std::chrono::system_clock::time_point now);

// Bodies of the error page's commands, run at once: the details text or null; the connection-failure flag;
// the seconds until the automatic retry or null.
nlohmann::ordered_json get_error_details(AppHandle const&);
nlohmann::ordered_json is_error_connection_failure(AppHandle const&);
nlohmann::ordered_json get_error_retry_seconds(AppHandle const&);

} // namespace larkspire::auth
