#include "updater/offer.h"

#include <utility>

#include "base/build_settings.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "http/backend.h"
#include "logs/log.h"
#include "updater/install.h"
#include "updater/neighbours.h"
#include "updater/update_state.h"

namespace larkspire::updater::offer {

namespace {

bool main_window_visible(AppHandle const& app)
{
    auto const& visible = neighbours(app).is_main_window_visible;
    return visible && visible(app);
}

bool busy(AppHandle const& app)
{
    auto const& is_busy = neighbours(app).is_busy;
    return is_busy && is_busy(app);
}

// Clears last_shown of the offer, when there is one, so that it may be shown at the next occasion.
void offer_again_at_once(UpdateState& state)
{
    std::lock_guard lock(state.offer_mutex);
    if (state.offer)
        state.offer->last_shown.reset();
}

} // namespace

bool may_show_again(
    std::optional<std::chrono::system_clock::time_point> last_shown, std::chrono::system_clock::time_point now)
{
    return !last_shown || now < *last_shown || now - *last_shown >= offer_again_after;
}

void show_offer_window(AppHandle const& app)
{
    auto* state = app.try_state<UpdateState>();
    auto* frame = framework::frame_of(app);
    if (state == nullptr || frame == nullptr || !main_window_visible(app))
        return;
    auto const& unfocused_since = neighbours(app).unfocused_since;
    if (!unfocused_since || unfocused_since())
        return;
    if (busy(app) || frame->find_window(window_label))
        return;
    std::string version;
    bool required = false;
    {
        std::lock_guard lock(state->offer_mutex);
        if (!state->offer || !may_show_again(state->offer->last_shown, clock_of(app).system_now()))
            return;
        if (state->window_unanswered.exchange(true))
            return;
        state->offer->last_shown = clock_of(app).system_now();
        version = state->offer->version;
        required = state->offer->required;
    }
    LOG_INFO(log_target, "Showing the window that offers {} update {}", required ? "required" : "optional", version);
    framework::WindowOptions options {
        .label = std::string(window_label),
        .url = framework::page_url("update"),
        .title = required ? "Update vereist" : "Nieuwe versie beschikbaar",
        .inner_size = { 440, 220 },
        .centered = true,
        .resizable = false,
        .minimizable = false,
        .closable = !required,
        .on_event = [app](framework::WebWindow& window,
                        framework::WindowEvent& event) { on_offer_window_event(app, window, event); },
    };
    if (main_window_visible(app))
        options.owner = "main";
    auto window = frame->build_window(std::move(options));
    if (!window) {
        LOG_ERROR(log_target, "Failed to open the update window: {}", window.error().message);
        if (state->window_unanswered.exchange(false))
            offer_again_at_once(*state);
        return;
    }
    if (auto disabled = (*window)->disable_browser_shortcuts(); !disabled)
        LOG_ERROR(
            "larkspire_app_lib::webview2", "Failed to switch off the browser shortcuts: {}", disabled.error().message);
    // An execution that started, or an answer or withdrawal, while the window was being built.
    if (busy(app) || !state->window_unanswered.load())
        close_offer_window(app);
}

void close_offer_window(AppHandle const& app)
{
    auto* state = app.try_state<UpdateState>();
    if (state != nullptr && state->window_unanswered.exchange(false)) {
        LOG_INFO(log_target, "Closing the update window before it was answered");
        offer_again_at_once(*state);
    }
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return;
    if (auto window = frame->find_window(window_label)) {
        if (auto closed = window->close(); !closed)
            LOG_ERROR("larkspire_app_lib::windows", "Failed to close the update window: {}", closed.error().message);
    }
}

void on_offer_window_event(AppHandle const& app, framework::WebWindow&, framework::WindowEvent& event)
{
    if (!std::holds_alternative<framework::CloseRequested>(event))
        return;
    auto* state = app.try_state<UpdateState>();
    if (state == nullptr)
        return;
    bool const manual = is_update_manual(app);
    bool const was_unanswered = state->window_unanswered.exchange(false);
    if (!was_unanswered)
        return;
    if (manual) {
        offer_again_at_once(*state);
        return;
    }
    // The answer may install at once, which must not run on the event loop's thread.
    std::thread([app] {
        if (answer_offer(app, false))
            show_download_notice(app);
    }).detach();
}

bool answer_offer(AppHandle const& app, bool is_install)
{
    bool const required = is_update_required(app);
    if (is_install) {
        LOG_INFO(log_target, "Update window: \"Nu installeren\" was clicked");
        return request_install(app);
    }
    if (required) {
        LOG_INFO(log_target, "The update window was closed, installing the required update");
        return request_install(app);
    }
    LOG_INFO(log_target,
        "Update window: \"Later\" was clicked or the window was closed, the update is offered again in {} hours",
        offer_again_after.count());
    return false;
}

bool request_install(AppHandle const& app)
{
    if (!is_update_offered(app)) {
        LOG_INFO(log_target, "No update to install");
        return false;
    }
    if (is_update_manual(app)) {
        open_download_page(app);
        return false;
    }
    if (!is_offered_update_downloaded(app)) {
        LOG_INFO(log_target, "The update isn't downloaded yet, it's installed after the download");
        if (!send_event(app, UpdaterEvent { event::InstallRequested {} }))
            LOG_WARNING(log_target, "The update isn't downloaded, because the app doesn't check for updates");
        return true;
    }
    auto const& send = neighbours(app).send_install_command;
    if (!send || !send(app, InstallTrigger::Requested))
        install::install_update(app, InstallTrigger::Requested);
    return false;
}

std::string download_page_url()
{
    return http::backend()->base_url + "/download";
}

void open_download_page(AppHandle const& app)
{
    auto const url = download_page_url();
    LOG_INFO(log_target, "Opening {} to update the app manually", url);
    auto* frame = framework::frame_of(app);
    auto opened = frame == nullptr ? failure("open the URL", "the application has no frame") : frame->open_url(url);
    if (!opened)
        LOG_ERROR(log_target, "Failed to open the download page: {}", opened.error().message);
}

void show_download_notice(AppHandle const& app)
{
    auto* frame = framework::frame_of(app);
    if (frame == nullptr)
        return;
    auto shown = frame->show_message_dialog({ .title = build_settings().product_name,
        .text = "De update wordt gedownload en daarna geïnstalleerd. Larkspire start daarna opnieuw.",
        .kind = framework::DialogKind::Info });
    if (!shown)
        LOG_ERROR(log_target, "Failed to show the download notice: {}", shown.error().message);
}

} // namespace larkspire::updater::offer
