// The managed state of the update flow: the offer, the downloaded update and the channel to the update check,
// the events that other parts hand to the check, and the two operations that forget an offered update.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/app_handle.h"
#include "base/channel.h"
#include "base/json.h"
#include "http/trace.h"

namespace larkspire::updater {

// Why an update is installed.
enum class InstallTrigger { Requested, Automatic };
std::string_view display_name(InstallTrigger);

struct UpdateOffer {
    std::string version = {}; // A semantic version without a leading "v".
    // When the update window last showed this offer; none: not yet, or to be shown again at once.
    std::optional<std::chrono::system_clock::time_point> last_shown = {};
    bool required = false;
    bool update_automatically = false;
    bool manual = false;
};

// A release as the endpoint or an announcement describes it, with the entry of this platform chosen.
struct UpdateRecord {
    std::string version;
    std::string url;
    std::string signature; // Base64 text of a minisign signature.
    Json release;          // The release JSON as it came.
    std::optional<std::string> date;
    std::optional<std::string> notes;
};

struct DownloadedUpdate {
    UpdateRecord update;
    std::string installer; // The package's bytes, whose signature was verified.
};

namespace event {
struct WindowFocused { };
struct Announced {
    Json data;
    std::optional<http::TraceContext> trace;
};
struct NoUpdate { };
struct InstallRequested { };
struct ConnectionChanged { };
} // namespace event

struct UpdaterEvent {
    std::variant<event::WindowFocused, event::Announced, event::NoUpdate, event::InstallRequested,
        event::ConnectionChanged>
        value;
};

// The events for the check loop, first in first out. Closing it drops what it holds and refuses what comes.
using EventChannel = Channel<UpdaterEvent, Overflow::Unbounded>;

// Three parts under locks of their own, never two held at once, and four flags.
struct UpdateState {
    std::mutex offer_mutex;
    std::optional<UpdateOffer> offer; // Guarded by offer_mutex.

    std::mutex sender_mutex;
    std::shared_ptr<EventChannel> sender; // Guarded by sender_mutex; none until the check loop installs one.

    std::mutex download_mutex;
    std::optional<DownloadedUpdate> download; // Guarded by download_mutex.

    std::atomic<bool> checks_running { false };    // Set when the check loop starts; never cleared.
    std::atomic<bool> window_unanswered { false }; // The update window shows an offer nobody answered yet.
    std::atomic<bool> auto_install_window_logged { false };
    std::atomic<bool> auto_install_wait_logged { false };

    // Installs a new sender, closing the channel of the previous one.
    void install_sender(std::shared_ptr<EventChannel>);
};

// Queues the event for the check loop; false (and dropped) when no loop runs or its channel is closed.
bool send_event(AppHandle const&, UpdaterEvent);
// The backend has no update: the offer and its download are forgotten, and the loop hears NoUpdate.
void forget_update(AppHandle const&);
// Takes the offer and the download out, closes the update window, rebuilds the menus when there was an offer.
void forget_offered_update(AppHandle const&);
// An offer and a download exist, of the same version.
bool is_offered_update_downloaded(AppHandle const&);

// The offer's flags under its lock; false without an offer.
bool is_update_offered(AppHandle const&);
bool is_update_required(AppHandle const&);
bool is_update_manual(AppHandle const&);

inline constexpr std::string_view log_target = "larkspire_app_lib::updater";

} // namespace larkspire::updater
