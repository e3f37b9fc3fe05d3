#include "app/webview_hooks.h"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "app/setup.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "base/try.h"
#include "framework/app_frame.h"
#include "framework/app_scheme.h"
#include "http/backend.h"
#include "http/pin_check.h"
#include "http/request_log.h"
#include "http/tls.h"
#include "logs/log.h"

namespace larkspire::windows {

namespace {

constexpr auto target = "larkspire_app_lib::windows";
constexpr auto webview_target = "larkspire_app_lib::webview2";

std::optional<std::string> environment(char const* name)
{
    char const* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    return std::string(value);
}

} // namespace

std::optional<std::string> NavigationState::local_page_url() const
{
    std::lock_guard lock(m_mutex);
    return m_local_page_url;
}

void NavigationState::remember_local_page(std::string_view url)
{
    std::lock_guard lock(m_mutex);
    if (!m_local_page_url)
        m_local_page_url = without_fragment(url);
}

NavigationState& navigation_state()
{
    static NavigationState state;
    return state;
}

std::string without_fragment(std::string_view url)
{
    return std::string(url.substr(0, url.find('#')));
}

std::string without_query(std::string_view url)
{
    auto const hash = url.find('#');
    auto const question = url.find('?');
    if (question == std::string_view::npos || question > hash)
        return std::string(url);
    std::string out(url.substr(0, question));
    if (hash != std::string_view::npos)
        out += url.substr(hash);
    return out;
}

std::optional<std::string> fragment_of(std::string_view url)
{
    auto const hash = url.find('#');
    if (hash == std::string_view::npos)
        return std::nullopt;
    return std::string(url.substr(hash + 1));
}

bool is_local_page(NavigationState const& state, std::string_view url)
{
    if (framework::is_app_url(url))
        return true;
    auto const local = state.local_page_url();
    if (!local)
        return false;
    auto const mine = http::origin_of(*local);
    auto const theirs = http::origin_of(url);
    return mine && theirs && *mine == *theirs;
}

bool has_backend_origin(std::string_view url)
{
    auto const theirs = http::origin_of(url);
    if (!theirs)
        return false;
    auto const backend = http::origin_of(http::backend()->base_url);
    return backend && *backend == *theirs;
}

void on_navigation(NavigationServices const& services, std::string const& url, framework::NavigationDecision decision)
{
    bool const local = is_local_page(services.state, url);
    if (local) {
        services.state.remember_local_page(url);
        if (!services.state.take_screen_requested()) {
            // Only the program switches from the backend's page to a screen of its own: a back navigation
            // would show a screen out of step with the sign-in.
            if (auto shown = services.main_window_url(); shown && has_backend_origin(*shown)) {
                LOG_INFO(target, "Refused to go back from the NextJS page to a bundled screen");
                decision.block();
                return;
            }
        }
    } else {
        services.state.take_screen_requested();
    }

    auto const allow = [url](framework::NavigationDecision const& answer) {
        LOG_DEBUG(target, "Navigation to {}", without_query(url));
        answer.allow();
    };
    if (local || url == "about:blank") {
        allow(decision);
        return;
    }
    if (!has_backend_origin(url)) {
        LOG_ERROR(target, "Navigation blocked: {}", framework::origin_of(url));
        decision.block();
        return;
    }
    services.check_pin(url, [url, decision, allow](Result<> checked) {
        if (!checked) {
            LOG_ERROR(target, "Public key pinning validation for the webview failed for {}: {}",
                framework::origin_of(url), http::error_text(checked.error()));
            LOG_ERROR(target, "Navigation blocked: {}", framework::origin_of(url));
            decision.block();
            return;
        }
        allow(decision);
    });
}

std::string download_file_name(std::string_view suggested)
{
    auto const slash = suggested.find_last_of("/\\");
    auto const last = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
    if (last.empty() || last == "." || last == "..")
        return "download";
    return std::string(last);
}

std::filesystem::path free_download_path(std::filesystem::path const& folder, std::string const& name)
{
    auto const dot = name.rfind('.');
    bool const has_extension = dot != std::string::npos && dot != 0;
    std::string const stem = has_extension ? name.substr(0, dot) : name;
    std::string const extension = has_extension ? name.substr(dot) : "";
    auto candidate = folder / name;
    std::error_code unknown;
    for (std::uint64_t counter = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate, unknown));
         ++counter)
        candidate = folder / fmt::format("{} ({}){}", stem, counter, extension);
    return candidate;
}

Result<std::filesystem::path> downloads_folder()
{
    auto const home = environment("HOME");
    if (!home)
        return failure("find the Downloads folder", "HOME is not set");
    std::filesystem::path folder = std::filesystem::path(*home) / "Downloads";
    auto const config = environment("XDG_CONFIG_HOME").value_or(*home + "/.config");
    std::ifstream dirs(std::filesystem::path(config) / "user-dirs.dirs");
    constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
    for (std::string line; std::getline(dirs, line);) {
        if (!line.starts_with(key) || !line.ends_with('"'))
            continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.starts_with("$HOME"))
            value = *home + value.substr(5);
        if (value.starts_with('/'))
            folder = value;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error)
        return failure(fmt::format("create the Downloads folder {}", folder), error.message());
    return folder;
}

void DownloadMemory::remember(std::string const& url, std::filesystem::path path)
{
    std::lock_guard lock(m_mutex);
    m_paths.insert_or_assign(url, std::move(path));
}

std::optional<std::filesystem::path> DownloadMemory::take(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    auto const found = m_paths.find(url);
    if (found == m_paths.end())
        return std::nullopt;
    auto path = std::move(found->second);
    m_paths.erase(found);
    return path;
}

std::optional<std::filesystem::path> on_download_start(
    DownloadServices const& services, framework::DownloadRequest const& request)
{
    auto const folder = services.downloads_folder();
    if (!folder) {
        LOG_ERROR(target, "No Downloads folder: {}", folder.error().message);
        return std::nullopt;
    }
    auto path = free_download_path(*folder, download_file_name(request.suggested_file_name));
    services.memory.remember(request.url, path);
    return path;
}

void on_download_end(DownloadServices const& services, framework::DownloadEnd const& end)
{
    auto const path = services.memory.take(end.url);
    if (end.succeeded && path)
        services.show_dialog(false, fmt::format("Bestand opgeslagen in Downloads: {}", path->filename().string()));
    else
        services.show_dialog(true, "Downloaden van het bestand is mislukt.");
}

void on_page_load(framework::PageLoad const& load)
{
    if (load.stage == framework::LoadStage::Finished)
        LOG_DEBUG(target, "Page loaded: {}", without_query(load.url));
}

void on_load_failure(framework::LoadFailure const& failed)
{
    // A navigation that was cancelled, by the filter among others, is no failure of the page.
    if (failed.cancelled)
        return;
    LOG_WARNING(webview_target, "Page failed to load: {}, COREWEBVIEW2_WEB_ERROR_STATUS {}",
        std::string_view(failed.url).substr(0, failed.url.find('?')), failed.error);
}

void on_web_process_end(framework::WebProcessEnd end)
{
    if (end == framework::WebProcessEnd::EndedByTheAgent)
        return;
    LOG_ERROR(webview_target, "Webview process failed, COREWEBVIEW2_PROCESS_FAILED_KIND {}", static_cast<int>(end));
}

namespace {

boost::asio::awaitable<void> check_pin_task(
    Runtime& runtime, AppHandle app, std::string url, std::function<void(Result<>)> done)
{
    auto job = [app, url] { return http::check_pin(app, url); };
    auto checked = co_await runtime.run_blocking(std::move(job));
    done(std::move(checked));
}

DownloadMemory& download_memory()
{
    static DownloadMemory memory;
    return memory;
}

} // namespace

Result<> verify_backend_certificate(std::string const& pem_chain, std::string const& host)
{
    auto config = TRY(http::tls_config());
    return http::verify_certificate_chain(config.verifier(), pem_chain, host);
}

framework::WebViewHooks main_window_hooks(AppHandle const& app)
{
    auto navigation = [app](framework::NavigationRequest const& request, framework::NavigationDecision decision) {
        NavigationServices const services {
            .state = navigation_state(),
            .main_window_url = [app]() -> Result<std::string> {
                auto* frame = framework::frame_of(app);
                auto window = frame == nullptr ? nullptr : frame->find_window("main");
                if (!window)
                    return failure("read the main window's URL", "No main window");
                return window->url();
            },
            .check_pin =
                [app](std::string url, std::function<void(Result<>)> done) {
                    // The check may go to the network: never on the event-loop thread once the runtime runs.
                    if (auto* runtime = app::app_runtime(app)) {
                        runtime->spawn(check_pin_task(*runtime, app, std::move(url), std::move(done)));
                        return;
                    }
                    done(http::check_pin(app, url));
                },
        };
        on_navigation(services, request.url, std::move(decision));
    };
    auto download_services = [app] {
        return DownloadServices {
            .memory = download_memory(),
            .downloads_folder = downloads_folder,
            .show_dialog =
                [app](bool is_error, std::string text) {
                    if (auto* frame = framework::frame_of(app))
                        (void)frame->show_message_dialog({ .title = build_settings().product_name,
                            .text = std::move(text),
                            .kind = is_error ? framework::DialogKind::Error : framework::DialogKind::Info });
                },
        };
    };
    return {
        .on_navigation = navigation,
        .on_download_start
        = [download_services](
              framework::DownloadRequest const& request) { return on_download_start(download_services(), request); },
        .on_download_end
        = [download_services](framework::DownloadEnd const& end) { on_download_end(download_services(), end); },
        .on_page_load = on_page_load,
        .on_load_failure = on_load_failure,
        .on_web_process_end = on_web_process_end,
        .verify_certificate = verify_backend_certificate,
    };
}

} // namespace larkspire::windows

namespace larkspire::webview2 {

void disable_browser_shortcuts(framework::WebWindow& window)
{
    if (auto disabled = window.disable_browser_shortcuts(); !disabled)
        LOG_ERROR(
            "larkspire_app_lib::webview2", "Failed to switch off the browser shortcuts: {}", disabled.error().message);
}

} // namespace larkspire::webview2
