// Making sure an origin passes the certificate pin before a page from it is shown or trusted, with a 600 s
// memory of passed origins, and the thread "pin check" that repeats the check for the backend every 300 s.
#pragma once

#include <string>
#include <string_view>

#include "base/app_handle.h"
#include "base/clock.h"
#include "base/result.h"
#include "base/thread.h"

namespace larkspire::http {

// "https://host" plus ":port" when the port isn't the scheme's default; an error for text that is no URL.
Result<std::string> origin_of(std::string_view url);

// Passes at once when the origin passed less than 600 s ago (monotonic time of `clock`); otherwise sends
// HEAD to the origin (3 s, over the shared 5 s client): any answer passes and is remembered, an error is
// returned and leaves nothing behind. Blocks; any thread.
Result<> check_pin(AppHandle const&, std::string_view url, Clock const& clock = SystemClock::instance());

// Forgets every passed origin (rebuild_clients does this).
void forget_passed_origins();

// The body of the thread "pin check": checks `base_url` every 300 s and logs a failure, until stopped.
void check_web_ui_pin(AppHandle app, std::string base_url, std::stop_token);

// Starts the thread "pin check" for the backend's base address.
Result<NamedThread> start_pin_check(AppHandle app, std::string base_url);

} // namespace larkspire::http
