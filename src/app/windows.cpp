#include "app/windows.h"

#include <fmt/format.h>

#include "app/cloud_mode.h"
#include "app/menu.h"
#include "app/webview_hooks.h"
#include "auth/auth_state.h"
#include "auth/error_screen.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "base/thread.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "http/backend.h"
#include "http/pin_check.h"
#include "logs/log.h"
#include "platform/platform_word.h"
#include "settings/settings.h"
#include "updater/offer.h"
#include "updater/update_state.h"

namespace larkspire::windows {

namespace {

constexpr auto target = "larkspire_app_lib::windows";

struct UnfocusedSince {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> since;
};
UnfocusedSince& unfocused_since()
{
    static UnfocusedSince value;
    return value;
}

// Held from the cookie work of open_actions_page to its navigation.
std::mutex& actions_page_lock()
{
    static std::mutex lock;
    return lock;
}

std::shared_ptr<framework::WebWindow> find(AppHandle const& app, std::string_view label)
{
    auto* frame = framework::frame_of(app);
    return frame == nullptr ? nullptr : frame->find_window(label);
}

void update_menu(AppHandle const& app)
{
    app::update_menu(app);
}

// The form encoding of a query value: unreserved characters stay, a space is "+", the rest is %XX.
std::string form_encoded(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// What saving the geometry reads, over the frame's window.
class GeometryView final : public settings::MainWindowView, public settings::RestorableWindow {
public:
    GeometryView(AppHandle const& app, framework::WebWindow& window)
        : m_app(app)
        , m_window(window)
    {
    }
    Result<bool> is_minimized() override { return m_window.is_minimized(); }
    Result<bool> is_maximized() override { return m_window.is_maximized(); }
    Result<framework::PhysicalPosition> outer_position() override { return m_window.outer_position(); }
    Result<framework::PhysicalSize> inner_size() override { return m_window.inner_size(); }
    Result<double> scale_factor() override { return m_window.scale_factor(); }
    Result<std::vector<settings::MonitorArea>> monitors() override
    {
        auto* frame = framework::frame_of(m_app);
        if (frame == nullptr)
            return failure("list the monitors", "the application has no frame");
        std::vector<settings::MonitorArea> areas;
        for (auto const& monitor : TRY(frame->monitors()))
            areas.push_back({ .position = monitor.position, .size = monitor.size });
        return areas;
    }
    Result<> set_outer_position(framework::PhysicalPosition position) override
    {
        return m_window.set_outer_position(position);
    }
    Result<> set_inner_size(framework::LogicalSize size) override { return m_window.set_inner_size(size); }
    Result<> center() override { return m_window.center(); }
    Result<> maximize() override { return m_window.maximize(); }

private:
    AppHandle const& m_app;
    framework::WebWindow& m_window;
};

} // namespace

std::optional<std::chrono::steady_clock::time_point> main_window_unfocused_since()
{
    auto& value = unfocused_since();
    std::lock_guard lock(value.mutex);
    return value.since;
}

void set_main_window_unfocused_since(std::optional<std::chrono::steady_clock::time_point> since)
{
    auto& value = unfocused_since();
    std::lock_guard lock(value.mutex);
    value.since = since;
}

Result<std::shared_ptr<framework::WebWindow>> main_window(AppHandle const& app)
{
    if (auto window = find(app, main_label))
        return window;
    return error_text("No main window");
}

bool is_main_window_visible(AppHandle const& app)
{
    auto window = find(app, main_label);
    if (!window)
        return false;
    auto const visible = window->is_visible();
    return visible && *visible;
}

void show_main_window(AppHandle const& app)
{
    if (app::cloud_mode())
        return;
    if (auto window = find(app, main_label)) {
        auto shown = [&]() -> Result<> {
            TRY(window->show());
            TRY(window->unminimize());
            return window->focus();
        }();
        if (!shown)
            LOG_ERROR(target, "Failed to open the main window: {}", shown.error().message);
    }
    update_menu(app);
}

void hide_main_window(AppHandle const& app)
{
    if (auto* auth = app.try_state<auth::AuthState>(); auth != nullptr && auth->login_running.exchange(false)) {
        // The running sign-in sees the new generation at its next poll and ends.
        ++auth->login_counter;
        show_screen(app, Screen::Login);
    }
    save_main_window_geometry(app);
    if (auto window = find(app, main_label)) {
        if (auto hidden = window->hide(); !hidden)
            LOG_ERROR(target, "Failed to hide the main window: {}", hidden.error().message);
    }
    update_menu(app);
}

void open_main_window(AppHandle const& app)
{
    bool const was_visible = is_main_window_visible(app);
    show_main_window(app);
    if (was_visible || app::cloud_mode())
        return;
    auto window = find(app, main_label);
    if (!window)
        return;
    if (auto url = window->url(); url && has_backend_origin(*url))
        reload_main_window(app);
}

void reload_main_window(AppHandle const& app)
{
    auto window = find(app, main_label);
    if (!window)
        return;
    auto const url = window->url();
    if (!url || !has_backend_origin(*url))
        return;
    if (auto reloaded = window->reload(); !reloaded)
        LOG_ERROR(target, "Failed to reload the main window: {}", reloaded.error().message);
}

bool shows_permissions_screen(Result<std::string> const& url)
{
    if (!url || has_backend_origin(*url))
        return false;
    return fragment_of(*url) == fmt::format("/{}", route(Screen::Permissions));
}

bool shows_screen(AppHandle const& app, Screen screen)
{
    auto window = find(app, main_label);
    if (!window)
        return false;
    auto const url = window->url();
    if (!url || has_backend_origin(*url))
        return false;
    return fragment_of(*url) == fmt::format("/{}", route(screen));
}

void show_screen(AppHandle const& app, Screen screen)
{
    auto const route = windows::route(screen);
    auto window = find(app, main_label);
    if (!window) {
        LOG_ERROR(target, "Can't show screen {}: no main window", route);
        return;
    }
    auto const shown = window->url();
    if (shows_permissions_screen(shown)) {
        LOG_DEBUG(target, "Waiting for the permissions, not showing screen {}", route);
        return;
    }
    auto& state = navigation_state();
    auto const local = state.local_page_url();
    if (!local) {
        LOG_ERROR(target, "Can't show screen {}: the URL of the bundled page isn't known", route);
        return;
    }
    // From one of our own pages the web view only changes the fragment, without asking the filter: a request
    // left standing would let a later step back from the backend's page through.
    if (!shown || !is_local_page(state, *shown))
        state.request_screen();
    if (auto navigated = window->navigate(fmt::format("{}#/{}", *local, route)); !navigated)
        LOG_ERROR(target, "Failed to show screen {}: {}", route, navigated.error().message);
}

std::string actions_page_url()
{
    return fmt::format("{}/actions?version={}&architecture={}", http::origin_of(http::backend()->base_url).value_or(""),
        form_encoded(build_settings().version), form_encoded(platform::platform_word));
}

bool is_session_cookie(std::string_view access_token, framework::Cookie const& cookie)
{
    return (cookie.name == "JWT" && cookie.value == access_token)
        || (cookie.name == "COMPUTER_APP" && cookie.value == "true" && !cookie.http_only);
}

framework::Cookie jwt_cookie(std::string access_token, std::int64_t expires)
{
    return { .name = "JWT",
        .value = std::move(access_token),
        .domain = http::backend_host(),
        .path = "/",
        .secure = true,
        .http_only = true,
        .expires = expires };
}

framework::Cookie computer_app_cookie()
{
    return { .name = "COMPUTER_APP", .value = "true", .domain = http::backend_host(), .path = "/", .secure = true };
}

Result<> open_actions_page_now(AppHandle const& app, std::function<Result<>(std::string const& url)> const& check_pin)
{
    auto* auth = app.try_state<auth::AuthState>();
    auto const token = auth == nullptr ? std::nullopt : auth->current_token();
    if (!token)
        return auth::not_logged_in();
    auto const url = actions_page_url();

    // A backend page was let in by the navigation filter, which checked the pin first.
    auto const first = find(app, main_label);
    auto const shown_first = first ? first->url() : Result<std::string>(error_text("No main window"));
    if (!shown_first || !has_backend_origin(*shown_first))
        TRY(check_pin(url));

    std::lock_guard lock(actions_page_lock());
    auto const window = TRY(main_window(app));
    for (auto const& cookie : TRY(window->cookies(url))) {
        if (is_session_cookie(token->access_token, cookie))
            continue;
        LOG_DEBUG(target, "Deleting cookie {} of the NextJS site", cookie.name);
        TRY(window->delete_cookie(cookie));
    }
    auto const current = TRY(window->cookies(url));
    auto const has_current = [&](std::string_view name) {
        return std::ranges::any_of(current, [&](framework::Cookie const& cookie) {
            return cookie.name == name && is_session_cookie(token->access_token, cookie);
        });
    };
    if (!has_current("JWT")) {
        // The date range that an expiry can be written in: the years -9999 to 9999.
        constexpr std::int64_t earliest = -377705116800;
        constexpr std::int64_t latest = 253402300799;
        if (token->expires < earliest || token->expires > latest)
            return failure("set the cookie JWT", "its expiry is out of range");
        TRY(window->set_cookie(jwt_cookie(token->access_token, token->expires)));
    }
    if (!has_current("COMPUTER_APP"))
        TRY(window->set_cookie(computer_app_cookie()));

    bool on_settings_pages = false;
    if (auto shown = window->url(); shown && has_backend_origin(*shown)) {
        auto const again = TRY(window->url());
        auto const path_start = again.find('/', again.find("://") + 3);
        auto const path_end = again.find_first_of("?#", path_start);
        on_settings_pages = path_start != std::string::npos
            && again.substr(path_start, path_end - path_start).find("/settings/") != std::string::npos;
    }
    if (shows_permissions_screen(window->url())) {
        LOG_DEBUG(target, "Waiting for the permissions, not showing the actions page");
        return {};
    }
    if (!on_settings_pages)
        TRY(window->navigate(url));
    return {};
}

boost::asio::awaitable<void> open_actions_page(AppHandle app, Runtime& runtime)
{
    auto job = [app] {
        return open_actions_page_now(app, [&app](std::string const& url) { return http::check_pin(app, url); });
    };
    auto opened = co_await runtime.run_blocking(std::move(job));
    if (!opened)
        auth::handle_error(app, "Failed to open the actions page", opened.error());
}

void delete_backend_cookies(AppHandle const& app)
{
    auto window = find(app, main_label);
    if (!window)
        return;
    auto const cookies = window->cookies(http::backend()->base_url);
    if (!cookies) {
        LOG_ERROR(target, "Failed to read the cookies: {}", cookies.error().message);
        return;
    }
    for (auto const& cookie : *cookies) {
        if (auto deleted = window->delete_cookie(cookie); !deleted)
            LOG_ERROR(target, "Failed to delete cookie {}: {}", cookie.name, deleted.error().message);
    }
}

namespace {

boost::asio::awaitable<void> delete_backend_cookies_off_loop(AppHandle app, Runtime& runtime)
{
    auto job = [app] { delete_backend_cookies(app); };
    co_await runtime.run_blocking(std::move(job));
}

} // namespace

void on_main_window_event(AppHandle const& app, framework::WebWindow&, framework::WindowEvent& event)
{
    if (auto* close = std::get_if<framework::CloseRequested>(&event)) {
        close->prevent_close();
        hide_main_window(app);
        return;
    }
    auto const* focus = std::get_if<framework::FocusChanged>(&event);
    if (focus == nullptr)
        return;
    if (!focus->focused) {
        set_main_window_unfocused_since(std::chrono::steady_clock::now());
        return;
    }
    set_main_window_unfocused_since(std::nullopt);
    (void)updater::send_event(app, updater::UpdaterEvent { updater::event::WindowFocused {} });
    if (auto started = start_detached_thread([app] { updater::offer::show_offer_window(app); }); !started)
        LOG_ERROR(target, "Failed to start a thread: {}", started.error().message);
}

void open_settings_window(AppHandle const& app)
{
    if (auto existing = find(app, settings_label)) {
        if (auto focused = existing->focus(); !focused)
            LOG_ERROR(target, "Failed to focus the settings window: {}", focused.error().message);
        return;
    }
    auto* frame = framework::frame_of(app);
    if (frame == nullptr) {
        LOG_ERROR(target, "Failed to open the settings window: {}", "the application has no frame");
        return;
    }
    auto built = frame->build_window({
        .label = std::string(settings_label),
        .url = framework::page_url(route(Screen::Proxy)),
        .title = "Proxy instellingen",
        .inner_size = { 440, 520 },
        .centered = true,
        .resizable = false,
        .owner = is_main_window_visible(app) ? std::string(main_label) : std::string(),
    });
    if (!built) {
        LOG_ERROR(target, "Failed to open the settings window: {}", built.error().message);
        return;
    }
    webview2::disable_browser_shortcuts(**built);
}

Result<> try_close_settings_window(AppHandle const& app)
{
    auto existing = find(app, settings_label);
    if (!existing)
        return {};
    return existing->close();
}

void close_settings_window(AppHandle const& app)
{
    if (auto closed = try_close_settings_window(app); !closed)
        LOG_ERROR("larkspire_app_lib::settings", "Failed to close the settings window: {}", closed.error().message);
}

void on_install_window_closed(AppHandle const& app, framework::WebWindow&, framework::WindowEvent& event)
{
    if (!std::holds_alternative<framework::CloseRequested>(event))
        return;
    LOG_INFO(target, "The install window was closed, exiting");
    if (auto* frame = framework::frame_of(app))
        frame->request_exit(0);
}

void save_main_window_geometry(AppHandle const& app)
{
    auto const path = app.settings_store_path();
    if (!path)
        return;
    auto window = find(app, main_label);
    std::optional<GeometryView> view;
    if (window)
        view.emplace(app, *window);
    settings::save_main_window_geometry(settings::open_store(*path), view ? &*view : nullptr, app::cloud_mode());
}

void restore_main_window(AppHandle const& app, framework::WebWindow& window)
{
    auto const path = app.settings_store_path();
    if (!path)
        return;
    GeometryView view(app, window);
    windows::restore_main_window(settings::open_store(*path), view);
}

MainWindowAdapter::MainWindowAdapter(AppHandle const& app, Runtime& runtime)
    : m_frame(framework::frame_of(app))
    , m_runtime(runtime)
{
}

void MainWindowAdapter::show_screen(Screen screen)
{
    windows::show_screen(m_frame->app(), screen);
}

bool MainWindowAdapter::shows_screen(Screen screen)
{
    return windows::shows_screen(m_frame->app(), screen);
}

Result<> MainWindowAdapter::load_backend_page(std::string const& url)
{
    auto const window = TRY(main_window(m_frame->app()));
    return window->navigate(url);
}

boost::asio::awaitable<void> MainWindowAdapter::open_actions_page()
{
    co_await windows::open_actions_page(m_frame->app(), m_runtime);
}

void MainWindowAdapter::delete_backend_cookies()
{
    // Listing the cookies waits for the event loop, and the log-out from the menu runs on it: the deletion goes to
    // the blocking pool, and the caller doesn't wait for it.
    m_runtime.spawn(delete_backend_cookies_off_loop(m_frame->app(), m_runtime));
}

} // namespace larkspire::windows
