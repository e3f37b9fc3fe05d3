#include "updater/update_state.h"

#include <utility>

#include "base/random.h"
#include "logs/log.h"
#include "updater/neighbours.h"
#include "updater/offer.h"

namespace larkspire::updater {

std::string_view display_name(InstallTrigger trigger)
{
    return trigger == InstallTrigger::Requested ? "Requested" : "Automatic";
}

void UpdateState::install_sender(std::shared_ptr<EventChannel> channel)
{
    std::shared_ptr<EventChannel> previous;
    {
        std::lock_guard lock(sender_mutex);
        previous = std::exchange(sender, std::move(channel));
    }
    if (previous)
        previous->close();
}

bool send_event(AppHandle const& app, UpdaterEvent event)
{
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return false;
    std::lock_guard lock(state->sender_mutex);
    return state->sender && state->sender->push(std::move(event));
}

void forget_update(AppHandle const& app)
{
    if (is_update_offered(app))
        LOG_INFO(log_target, "The backend has no update anymore, the update is forgotten");
    forget_offered_update(app);
    (void)send_event(app, UpdaterEvent { event::NoUpdate {} });
}

void forget_offered_update(AppHandle const& app)
{
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return;
    std::optional<UpdateOffer> taken;
    {
        std::lock_guard lock(state->offer_mutex);
        taken = std::exchange(state->offer, std::nullopt);
    }
    offer::close_offer_window(app);
    {
        std::lock_guard lock(state->download_mutex);
        state->download.reset();
    }
    if (taken) {
        if (auto const& update_menu = neighbours(app).update_menu)
            update_menu(app);
    }
}

bool is_offered_update_downloaded(AppHandle const& app)
{
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return false;
    std::string version;
    {
        std::lock_guard lock(state->offer_mutex);
        if (!state->offer)
            return false;
        version = state->offer->version;
    }
    std::lock_guard lock(state->download_mutex);
    return state->download && state->download->update.version == version;
}

namespace {

template <typename Read> bool read_offer(AppHandle const& app, Read read)
{
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return false;
    std::lock_guard lock(state->offer_mutex);
    return state->offer && read(*state->offer);
}

} // namespace

bool is_update_offered(AppHandle const& app)
{
    return read_offer(app, [](UpdateOffer const&) { return true; });
}

bool is_update_required(AppHandle const& app)
{
    return read_offer(app, [](UpdateOffer const& offer) { return offer.required; });
}

bool is_update_manual(AppHandle const& app)
{
    return read_offer(app, [](UpdateOffer const& offer) { return offer.manual; });
}

Neighbours const& neighbours(AppHandle const& app)
{
    static Neighbours const none;
    auto const* wired = app.try_state<Neighbours>();
    return wired == nullptr ? none : *wired;
}

Clock const& clock_of(AppHandle const& app)
{
    auto const* clock = neighbours(app).clock;
    return clock == nullptr ? SystemClock::instance() : *clock;
}

std::optional<std::uint32_t> draw_random(AppHandle const& app)
{
    if (auto const& random = neighbours(app).random)
        return random();
    std::uint32_t value = 0;
    random_bytes(std::as_writable_bytes(std::span(&value, 1)));
    return value;
}

} // namespace larkspire::updater
