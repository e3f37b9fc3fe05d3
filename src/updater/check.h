// The update-check loop: one thread that asks the update endpoint at start and on its schedule, takes the
// backend's announcements, re-checks when the main window gains the focus or the connection changes, and waits
// for the download when the user asks to install; and the announcement decision that turns a release into the
// offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "base/thread.h"
#include "updater/endpoint.h"
#include "updater/update_state.h"

namespace larkspire::updater::check {

enum class CheckOutcome { Refused, Failed, Done, DownloadFailed };

struct CheckLoop;
using EndpointCheck = std::function<CheckOutcome(CheckLoop&)>;

// Owned by the loop's thread; no other thread touches it.
struct CheckLoop {
    AppHandle app;
    std::shared_ptr<EventChannel> events;
    std::chrono::steady_clock::time_point next_check;
    std::optional<std::chrono::system_clock::time_point> last_check; // When the last endpoint check began.
    std::uint32_t retries_left = 0;
    bool regular_schedule = true;
    bool last_check_failed = false;
    bool connection_failed = false;
    bool install_requested = false;
    // The endpoint check: check_endpoint, unless a test scripts the outcomes.
    EndpointCheck endpoint_check;
};

// A loop of the application with a new channel installed in UpdateState and checks_running set.
CheckLoop make_loop(AppHandle const&);

// The update thread and the watcher of required updates, started outside cloud mode; both end with their owner.
struct UpdateThreads {
    NamedThread watcher;
    NamedThread check;
};
Result<UpdateThreads> spawn(AppHandle const&);

// The loop until the stop is requested: the first check at once with 10 quick retries, then events and the timer.
void run(CheckLoop&, std::stop_token);
void on_timer(CheckLoop&);
void on_event(CheckLoop&, UpdaterEvent);

void check_and_reschedule(CheckLoop&);
CheckOutcome check_endpoint(CheckLoop&);
// The decision first; then the package downloaded and kept unless the offer changed meanwhile.
Result<> download_update(CheckLoop&, Updater const&, UpdateRecord const&);
void install_when_requested(CheckLoop&);

inline constexpr std::string_view log_target = "larkspire_app_lib::updater::check";

} // namespace larkspire::updater::check

namespace larkspire::updater {

// The announcement decision for release `version` described by `release`.
void handle_announcement(check::CheckLoop&, std::string const& version, Json const& release);

} // namespace larkspire::updater
