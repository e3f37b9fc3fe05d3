#include "updater/check.h"

#include <source_location>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "updater/install.h"
#include "updater/neighbours.h"
#include "updater/offer.h"
#include "updater/release_manifest.h"

namespace larkspire::updater::check {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t quick_retries = 10;
constexpr auto regular_delay = 3600s;
constexpr auto focus_recheck = 300s;

auto steady_now(CheckLoop const& loop)
{
    return clock_of(loop.app).steady_now();
}

bool signed_in(AppHandle const& app)
{
    auto const& signed_in = neighbours(app).signed_in;
    return signed_in && signed_in(app);
}

void show_error_dialog(AppHandle const& app, std::string text)
{
    if (auto* frame = framework::frame_of(app)) {
        auto shown = frame->show_message_dialog(
            { .title = build_settings().product_name, .text = std::move(text), .kind = framework::DialogKind::Error });
        if (!shown)
            LOG_ERROR(log_target, "Failed to show the dialog: {}", shown.error().message);
    }
}

void log_check_failed(std::string_view text)
{
    logs::log_throttled(
        logs::sites::update_failed, std::source_location::current(), fmt::format("Update check failed: {}", text));
}

void on_announced(CheckLoop& loop, event::Announced announced)
{
    auto const& data = announced.data;
    if (data.is_object()) {
        auto const version = data.find("version");
        std::optional<std::string> offered;
        if (auto* state = loop.app.try_state<UpdateState>()) {
            std::lock_guard lock(state->offer_mutex);
            if (state->offer)
                offered = state->offer->version;
        }
        if (version != data.end() && version->is_string() && offered && version->get<std::string>() == *offered) {
            handle_announcement(loop, *offered, data);
            if (is_offered_update_downloaded(loop.app))
                return;
        }
    }
    auto used = [&]() -> Result<> {
        // An unreadable release needs no client.
        TRY(read_release_manifest(data));
        auto updater = TRY(build_updater(loop.app, announced.trace));
        auto update = TRY(updater.update_of(data));
        if (!update) {
            loop.install_requested = false;
            forget_offered_update(loop.app);
            return {};
        }
        TRY(download_update(loop, updater, *update));
        install_when_requested(loop);
        return {};
    }();
    if (!used) {
        LOG_WARNING(
            log_target, "The announced update can't be used, asking the update endpoint: {}", used.error().message);
        loop.retries_left = quick_retries;
        check_and_reschedule(loop);
    }
}

} // namespace

CheckLoop make_loop(AppHandle const& app)
{
    CheckLoop loop { .app = app,
        .events = std::make_shared<EventChannel>(),
        .next_check = clock_of(app).steady_now(),
        .last_check = std::nullopt,
        .endpoint_check = check_endpoint };
    if (auto* state = app.try_state<UpdateState>()) {
        state->install_sender(loop.events);
        state->checks_running = true;
    }
    return loop;
}

Result<UpdateThreads> spawn(AppHandle const& app)
{
    auto loop = std::make_shared<CheckLoop>(make_loop(app));
    UpdateThreads threads;
    threads.watcher
        = TRY(NamedThread::start("", [app](std::stop_token stop) { install::watch_required_update(app, stop); }));
    threads.check = TRY(NamedThread::start("update", [loop](std::stop_token stop) { run(*loop, stop); }));
    return threads;
}

void run(CheckLoop& loop, std::stop_token stop)
{
    // The stop closes the channel, which wakes the wait below.
    std::stop_callback const wake(stop, [events = loop.events] { events->close(); });
    loop.retries_left = quick_retries;
    check_and_reschedule(loop);
    while (!stop.stop_requested()) {
        // The channel waits on the real clock; the loop's own clock decides whether the timer is due.
        auto const wait = loop.next_check - steady_now(loop);
        auto event = loop.events->pop_until(std::chrono::steady_clock::now() + std::max(wait, decltype(wait)::zero()));
        if (stop.stop_requested())
            return;
        if (event)
            on_event(loop, std::move(*event));
        else if (steady_now(loop) >= loop.next_check)
            on_timer(loop);
    }
}

void on_timer(CheckLoop& loop)
{
    if (!loop.last_check_failed && signed_in(loop.app) && loop.regular_schedule) {
        loop.next_check = steady_now(loop) + regular_delay;
        return;
    }
    check_and_reschedule(loop);
}

void on_event(CheckLoop& loop, UpdaterEvent event)
{
    std::visit(
        [&](auto& value) {
            using Event = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<Event, event::WindowFocused>) {
                if (signed_in(loop.app) || !loop.last_check)
                    return;
                auto const now = clock_of(loop.app).system_now();
                if (now < *loop.last_check || now - *loop.last_check >= focus_recheck)
                    check_and_reschedule(loop);
            } else if constexpr (std::is_same_v<Event, event::Announced>) {
                on_announced(loop, std::move(value));
            } else if constexpr (std::is_same_v<Event, event::NoUpdate>) {
                loop.install_requested = false;
                forget_offered_update(loop.app);
            } else if constexpr (std::is_same_v<Event, event::InstallRequested>) {
                loop.install_requested = true;
                if (is_offered_update_downloaded(loop.app))
                    install_when_requested(loop);
                else
                    check_and_reschedule(loop);
            } else if constexpr (std::is_same_v<Event, event::ConnectionChanged>) {
                if (loop.connection_failed) {
                    LOG_INFO(log_target, "Checking for the update again, because the connection changed");
                    check_and_reschedule(loop);
                }
            }
        },
        event.value);
}

void check_and_reschedule(CheckLoop& loop)
{
    auto outcome = loop.endpoint_check(loop);
    if (loop.install_requested && outcome == CheckOutcome::Failed) {
        auto const& lookup = neighbours(loop.app).lookup_proxy_for_user;
        if (lookup && lookup(loop.app))
            outcome = loop.endpoint_check(loop);
    }
    bool const quick_retry
        = (outcome == CheckOutcome::Refused || outcome == CheckOutcome::Failed) && loop.retries_left > 0;
    std::chrono::seconds delay = regular_delay;
    if (quick_retry) {
        --loop.retries_left;
        auto const drawn = draw_random(loop.app);
        delay = std::chrono::seconds(drawn ? *drawn % 51 + 10 : 10);
        LOG_INFO(log_target, "Checking for the update again in {} seconds", delay.count());
    } else {
        loop.retries_left = 0;
    }
    loop.regular_schedule = !quick_retry;
    loop.next_check = steady_now(loop) + delay;
    loop.last_check_failed = outcome != CheckOutcome::Done;
    switch (outcome) {
    case CheckOutcome::Done:
        loop.connection_failed = false;
        install_when_requested(loop);
        return;
    case CheckOutcome::Refused:
    case CheckOutcome::DownloadFailed:
        loop.connection_failed = false;
        break;
    case CheckOutcome::Failed:
        loop.connection_failed = true;
        if (auto const& spawn_lookup = neighbours(loop.app).spawn_proxy_lookup)
            spawn_lookup(loop.app);
        break;
    }
    if (loop.install_requested) {
        loop.install_requested = false;
        offer::close_offer_window(loop.app);
        show_error_dialog(loop.app, "Fout bij downloaden van de update.");
    }
}

CheckOutcome check_endpoint(CheckLoop& loop)
{
    loop.last_check = clock_of(loop.app).system_now();
    auto updater = build_updater(loop.app, std::nullopt);
    if (!updater) {
        log_check_failed(updater.error().message);
        return CheckOutcome::Failed;
    }
    auto checked = updater->check();
    if (!checked) {
        log_check_failed(checked.error().message);
        return CheckOutcome::Failed;
    }
    if (checked->answer == Updater::Answer::Refused) {
        logs::log_throttled(logs::sites::update_refused, std::source_location::current(),
            "The update endpoint refused the check, e.g. because of its rate limit");
        return CheckOutcome::Refused;
    }
    if (!checked->update) {
        LOG_DEBUG(log_target, "The update check found no update");
        loop.install_requested = false;
        forget_offered_update(loop.app);
        return CheckOutcome::Done;
    }
    LOG_INFO(log_target, "The update check found update {}", checked->update->version);
    if (auto downloaded = download_update(loop, *updater, *checked->update); !downloaded) {
        logs::log_throttled(logs::sites::update_failed, std::source_location::current(),
            fmt::format("Update download failed: {}", downloaded.error().message));
        return CheckOutcome::DownloadFailed;
    }
    return CheckOutcome::Done;
}

Result<> download_update(CheckLoop& loop, Updater const& updater, UpdateRecord const& update)
{
    handle_announcement(loop, update.version, update.release);
    auto* state = loop.app.try_state<UpdateState>();
    if (state == nullptr || is_update_manual(loop.app))
        return {};
    {
        std::lock_guard lock(state->download_mutex);
        if (state->download && state->download->update.version == update.version)
            return {};
    }
    LOG_INFO(log_target, "Downloading update {}", update.version);
    auto bytes = TRY(updater.download(update));
    LOG_INFO(log_target, "Downloaded update {}", update.version);
    bool same_offer = false;
    {
        std::lock_guard lock(state->offer_mutex);
        same_offer = state->offer && state->offer->version == update.version;
    }
    if (same_offer) {
        std::lock_guard lock(state->download_mutex);
        state->download = DownloadedUpdate { .update = update, .installer = std::move(bytes) };
    }
    return {};
}

void install_when_requested(CheckLoop& loop)
{
    if (!std::exchange(loop.install_requested, false))
        return;
    if (is_update_manual(loop.app)) {
        offer::close_offer_window(loop.app);
        if (offer::request_install(loop.app))
            offer::show_download_notice(loop.app);
        return;
    }
    auto const& send = neighbours(loop.app).send_install_command;
    if (!send || !send(loop.app, InstallTrigger::Requested))
        install::install_update(loop.app, InstallTrigger::Requested);
}

} // namespace larkspire::updater::check

namespace larkspire::updater {

void handle_announcement(check::CheckLoop& loop, std::string const& version, Json const& release)
{
    auto* state = loop.app.try_state<UpdateState>();
    if (state == nullptr)
        return;
    bool const manual = release_flag(release, "manual");
    bool const required = release_flag(release, "required");
    bool const update_automatically = release_flag(release, "updateAutomatically");
    bool is_new = false;
    {
        std::lock_guard lock(state->offer_mutex);
        auto previous = std::exchange(state->offer, std::nullopt);
        is_new = !previous || previous->version != version;
        std::optional<std::chrono::system_clock::time_point> last_shown;
        if (!is_new) {
            last_shown = previous->last_shown;
            if (required && !previous->required) {
                LOG_INFO(log_target, "Update {} is required now", version);
                last_shown.reset();
            }
        }
        if (manual && (is_new || !previous->manual)) {
            LOG_INFO(log_target, "This app is too old to update itself to {}", version);
            last_shown.reset();
        }
        state->offer = UpdateOffer { .version = version,
            .last_shown = last_shown,
            .required = required,
            .update_automatically = update_automatically,
            .manual = manual };
    }
    if (is_new) {
        LOG_INFO(log_target, "The backend has {} update {}", required ? "required" : "optional", version);
        if (auto const& update_menu = neighbours(loop.app).update_menu)
            update_menu(loop.app);
    }
    if (manual) {
        std::lock_guard lock(state->download_mutex);
        state->download.reset();
    }
    std::thread([app = loop.app] { offer::show_offer_window(app); }).detach();
}

} // namespace larkspire::updater
