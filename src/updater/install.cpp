#include "updater/install.h"

#include <condition_variable>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

#include "base/build_settings.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "logs/log.h"
#include "platform/process.h"
#include "settings/settings.h"
#include "updater/minisign.h"
#include "updater/neighbours.h"
#include "updater/package.h"
#include "updater/signed_package.h"

namespace larkspire::updater::install {

namespace {

using namespace std::chrono_literals;

constexpr auto cycle_period = 60s;
constexpr auto idle_before_install = 600s;
constexpr auto log_upload_limit = 2s;
constexpr auto completions_limit = 5s;
constexpr std::string_view automatic_version_key = "automaticUpdateVersion";

settings::SettingsStore* store_of(AppHandle const& app)
{
    auto const path = app.settings_store_path();
    return path ? &settings::open_store(*path) : nullptr;
}

// Why the install did not happen; a package refused for its version is dropped, since it would be refused again
// at every try.
struct NotInstalled {
    Error error;
    bool keep_download = true;
};

// The package checked once more, unpacked and its installer started; the application then exits.
std::expected<void, NotInstalled> start_installer(
    AppHandle const& app, DownloadedUpdate const& download, InstallTrigger trigger)
{
    auto const& key = neighbours(app).updater_key.value_or(build_settings().updater_key);
    auto const trusted_comment = verify_minisign(download.installer, download.update.signature, key);
    if (!trusted_comment)
        return std::unexpected(NotInstalled { .error = trusted_comment.error(), .keep_download = true });
    // The executable installs itself: an older release, validly signed, would go in unchecked once started.
    if (auto checked = check_signed_version(*trusted_comment, download.update.version, build_settings().version);
        !checked)
        return std::unexpected(NotInstalled { .error = checked.error(), .keep_download = false });
    auto started = [&]() -> Result<> {
        auto const executable = TRY(platform::executable_path());
        auto const root = TRY(package::install_root_of(executable));
        // Before the process goes: what the backend hasn't confirmed yet must be on disk for the next run.
        if (auto const& store = neighbours(app).store_unconfirmed_completions)
            store(app, completions_limit);
        return package::start_installer(download.installer, root, trigger == InstallTrigger::Requested);
    }();
    if (!started)
        return std::unexpected(NotInstalled { .error = started.error(), .keep_download = true });
    if (auto* frame = framework::frame_of(app))
        frame->request_exit(0);
    return {};
}

} // namespace

void install_update(AppHandle const& app, InstallTrigger trigger)
{
    auto* state = app.try_state<UpdateState>();
    std::optional<DownloadedUpdate> download;
    if (state != nullptr) {
        std::lock_guard lock(state->download_mutex);
        download = std::exchange(state->download, std::nullopt);
    }
    if (!download) {
        LOG_INFO(log_target, "No downloaded update to install");
        return;
    }
    auto const& version = download->update.version;
    LOG_INFO(log_target, "Installing update {} ({})", version, display_name(trigger));
    auto const& wired = neighbours(app);
    if (wired.notify_extensions)
        wired.notify_extensions(app);
    if (wired.save_main_window_geometry)
        wired.save_main_window_geometry(app);
    auto* store = store_of(app);
    if (store != nullptr) {
        settings::save_pending_update(*store,
            settings::PendingUpdate { .from = build_settings().version,
                .to = version,
                .is_automatic = trigger == InstallTrigger::Automatic });
        if (trigger == InstallTrigger::Automatic)
            settings::set(*store, automatic_version_key, OrderedJson(version));
    }
    if (wired.upload_logs)
        wired.upload_logs(app, log_upload_limit);

    // LARKSPIRE_SHOW_PROGRESS goes into the installer's environment only: the agent's own stays untouched.
    auto started = start_installer(app, *download, trigger);
    if (started)
        return;
    LOG_ERROR(log_target, "Failed to install update {}: {}", version, started.error().error.message);
    if (store != nullptr)
        settings::save_pending_update(*store, std::nullopt);
    if (state != nullptr && started.error().keep_download) {
        std::lock_guard lock(state->download_mutex);
        if (!state->download)
            state->download = std::move(download);
    }
    if (trigger == InstallTrigger::Requested) {
        if (auto* frame = framework::frame_of(app)) {
            auto shown = frame->show_message_dialog({ .title = build_settings().product_name,
                .text = "Fout bij installatie van de update.",
                .kind = framework::DialogKind::Error });
            if (!shown)
                LOG_ERROR(log_target, "Failed to show the dialog: {}", shown.error().message);
        }
    }
}

void watch_cycle(AppHandle const& app)
{
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return;
    auto const& wired = neighbours(app);
    std::optional<UpdateOffer> candidate;
    {
        std::lock_guard lock(state->offer_mutex);
        if (state->offer && state->offer->required)
            candidate = state->offer;
    }
    if (candidate && !is_offered_update_downloaded(app))
        candidate.reset();
    bool const hidden = !wired.is_main_window_visible || !wired.is_main_window_visible(app);
    if (hidden)
        state->auto_install_window_logged = false;
    if (!candidate) {
        state->auto_install_wait_logged = false;
        return;
    }
    bool const busy = wired.is_busy && wired.is_busy(app);
    auto const since = wired.unfocused_since ? wired.unfocused_since() : std::nullopt;
    auto const unfocused = since ? std::chrono::duration_cast<std::chrono::seconds>(clock_of(app).steady_now() - *since)
                                 : std::chrono::seconds(0);
    if (busy || unfocused < idle_before_install) {
        state->auto_install_wait_logged = false;
        return;
    }
    if (auto* store = app.settings_store_path() ? &settings::open_store(*app.settings_store_path()) : nullptr) {
        if (settings::get(*store, automatic_version_key) == candidate->version)
            return;
    }
    if (!hidden) {
        if (!state->auto_install_window_logged.exchange(true))
            LOG_INFO(log_target, "Required update {} isn't installed automatically, because the window is shown",
                candidate->version);
        return;
    }
    if (!candidate->update_automatically) {
        if (!state->auto_install_wait_logged.exchange(true))
            LOG_INFO(log_target,
                "Required update {} would be installed automatically now: no execution runs or waits, and the window "
                "is closed and hasn't had the focus for {} minutes",
                candidate->version, unfocused.count() / 60);
        return;
    }
    if (auto const drawn = draw_random(app); drawn && *drawn % 3 != 0)
        return;
    LOG_INFO(
        log_target, "Installing required update {} automatically, because the app isn't in use", candidate->version);
    if (!wired.send_install_command || !wired.send_install_command(app, InstallTrigger::Automatic))
        install_update(app, InstallTrigger::Automatic);
}

void watch_required_update(AppHandle const& app, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    while (true) {
        std::unique_lock lock(mutex);
        if (wake.wait_for(lock, stop, cycle_period, [] { return false; }) || stop.stop_requested())
            return;
        lock.unlock();
        watch_cycle(app);
    }
}

} // namespace larkspire::updater::install
