#include "app/commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "app/command_access.h"
#include "app/permissions.h"
#include "app/rpa_services.h"
#include "app/setup.h"
#include "app/windows.h"
#include "auth/error_screen.h"
#include "auth/login.h"
#include "auth/token_life.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "framework/app_frame.h"
#include "install/all_users_copy.h"
#include "install/machine_copy.h"
#include "logs/log.h"
#include "proxy/state.h"
#include "rpa/desktop/clipboard.h"
#include "rpa/engine/rpa_thread.h"
#include "updater/offer.h"
#include "updater/update_state.h"

namespace larkspire::app {

namespace {

using Json = larkspire::Json;
using OrderedJson = larkspire::OrderedJson;
using Reply = std::expected<OrderedJson, std::string>;
using AtOnceBody = std::function<Reply()>;
using TaskBody = std::function<boost::asio::awaitable<Reply>(Runtime&)>;
using Body = std::variant<AtOnceBody, TaskBody>;
using Prepared = std::expected<Body, std::string>;

// Reads the argument `key` of `command` from the call's argument object.
template <typename T>
std::expected<T, std::string> argument(Json const& arguments, char const* key, char const* command)
{
    auto const found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end())
        return std::unexpected(fmt::format("Command {} needs the argument {}", command, key));
    auto value = json::read<T>(*found);
    if (!value)
        return std::unexpected(
            fmt::format("Command {} got an invalid argument {}: {}", command, key, value.error().message));
    return std::move(*value);
}

Body at_once(std::function<OrderedJson()> body)
{
    return AtOnceBody([body = std::move(body)]() -> Reply { return body(); });
}

boost::asio::awaitable<Reply> replying(boost::asio::awaitable<OrderedJson> task)
{
    co_return co_await std::move(task);
}

boost::asio::awaitable<Reply> replying_null(boost::asio::awaitable<void> task)
{
    co_await std::move(task);
    co_return nullptr;
}

std::optional<ProxyStatus> current_proxy_status(AppHandle const& app)
{
    auto& state = proxy::proxy_state(app);
    std::lock_guard lock(state.lock);
    if (!state.status)
        return std::nullopt;
    return ProxyStatus { .url = state.status->url.text,
        .needs_login = state.status->needs_login,
        .is_manual = state.status->is_manual,
        .has_login = state.status->has_login };
}

// The application's own copy, which clipboard histories may keep.
Result<> set_clipboard_text(AppHandle const& app, std::string const& text)
{
    auto const* desktop = app.try_state<ExecutionDesktop>();
    if (desktop == nullptr || !desktop->clipboard)
        return failure("set the clipboard text", "the agent has no display");
    return rpa::clipboard::set_text(*desktop->clipboard, text, false);
}

std::atomic<bool>* update_window_waits(AppHandle const& app)
{
    auto* state = app.try_state<updater::UpdateState>();
    return state == nullptr ? nullptr : &state->window_unanswered;
}
using updater::is_update_manual;
using updater::is_update_required;
using updater::offer::answer_offer;
using updater::offer::open_download_page;

OrderedJson quit(AppHandle const& app)
{
    LOG_INFO("larkspire_app_lib::updater::offer", "Quitting from the update window");
    if (auto* frame = framework::frame_of(app))
        frame->request_exit(0);
    return nullptr;
}

OrderedJson retry_install(AppHandle const& app)
{
    if (install::is_all_users_copy())
        install::start_install(app);
    return nullptr;
}

boost::asio::awaitable<Reply> progress_state(AppHandle app)
{
    co_return rpa::progress_state_reply(app);
}

boost::asio::awaitable<Reply> copy_details(AppHandle app, Runtime& runtime, std::string text)
{
    // A clipboard held by another program is tried for about 0.5 s.
    auto job = [app, text = std::move(text)] { return set_clipboard_text(app, text); };
    auto copied = co_await runtime.run_blocking(std::move(job));
    if (!copied)
        co_return std::unexpected(copied.error().message);
    co_return nullptr;
}

boost::asio::awaitable<Reply> get_proxy_settings(AppHandle app, Runtime& runtime)
{
    // Reading the password may wait up to 10 s.
    auto job = [app] { return settings::get_proxy_settings(app); };
    co_return co_await runtime.run_blocking(std::move(job));
}

boost::asio::awaitable<Reply> save_proxy_settings(AppHandle app, Runtime& runtime, ProxySettingsInput input)
{
    auto job = [app, input = std::move(input)] { return settings::save_proxy_settings(app, input); };
    auto saved = co_await runtime.run_blocking(std::move(job));
    if (!saved)
        co_return std::unexpected(std::move(saved.error()));
    windows::close_settings_window(app);
    if (auto* frame = framework::frame_of(app))
        (void)frame->show_message_dialog(
            { .title = build_settings().product_name, .text = "Proxy instellingen zijn opgeslagen." });
    co_return nullptr;
}

boost::asio::awaitable<Reply> open_proxy_settings(AppHandle app)
{
    windows::open_settings_window(app);
    co_return nullptr;
}

boost::asio::awaitable<Reply> stop_execution(AppHandle app)
{
    rpa::stop_running_execution(app, rpa::StopReason::User);
    co_return nullptr;
}

using Prepare = Prepared (*)(AppHandle const&, Json const& arguments);

struct Command {
    CommandInfo info;
    Prepare prepare;
};

// Sorted by name, so that command_table() lists them in that order.
std::array<Command, 24> const commands { {
    { { "answer_update_offer", Runs::AtOnce },
        [](AppHandle const& app, Json const& arguments) -> Prepared {
            auto is_install = argument<bool>(arguments, "isInstall", "answer_update_offer");
            if (!is_install)
                return std::unexpected(is_install.error());
            return at_once([app, is_install = *is_install]() -> OrderedJson {
                auto* waits = update_window_waits(app);
                if (!waits)
                    return false;
                return answer_update_offer(
                    *waits, is_install, [&app](bool install) { return answer_offer(app, install); });
            });
        } },
    { { "copy_details", Runs::Task },
        [](AppHandle const& app, Json const& arguments) -> Prepared {
            auto text = argument<std::string>(arguments, "text", "copy_details");
            if (!text)
                return std::unexpected(text.error());
            return TaskBody(
                [app, text = std::move(*text)](Runtime& runtime) { return copy_details(app, runtime, text); });
        } },
    { { "get_error_details", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return auth::get_error_details(app); });
        } },
    { { "get_error_retry_seconds", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return auth::get_error_retry_seconds(app); });
        } },
    { { "get_install_failure", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return install::to_json(install::install_failure(app)); });
        } },
    { { "get_login_status", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return auth::get_login_status(app); });
        } },
    { { "get_pause_resume_seconds", Runs::AtOnce },
        [](AppHandle const&, Json const&) -> Prepared { return at_once([] { return OrderedJson(5); }); } },
    { { "get_permissions", Runs::Task },
        [](AppHandle const&, Json const&) -> Prepared {
            return TaskBody([](Runtime& runtime) { return replying(get_permissions(runtime)); });
        } },
    { { "get_progress_state", Runs::Task },
        [](AppHandle const& app, Json const&) -> Prepared {
            return TaskBody([app](Runtime&) { return progress_state(app); });
        } },
    { { "get_proxy_settings", Runs::Task },
        [](AppHandle const& app, Json const&) -> Prepared {
            return TaskBody([app](Runtime& runtime) { return get_proxy_settings(app, runtime); });
        } },
    { { "get_proxy_status", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return proxy_status_reply(current_proxy_status(app)); });
        } },
    { { "is_error_connection_failure", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return auth::is_error_connection_failure(app); });
        } },
    { { "is_update_manual", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return OrderedJson(is_update_manual(app)); });
        } },
    { { "is_update_required", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return OrderedJson(is_update_required(app)); });
        } },
    { { "open_download_page", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] {
                open_download_page(app);
                return OrderedJson(nullptr);
            });
        } },
    { { "open_permission_settings", Runs::AtOnce },
        [](AppHandle const&, Json const& arguments) -> Prepared {
            auto kind = argument<PermissionKind>(arguments, "kind", "open_permission_settings");
            if (!kind)
                return std::unexpected(kind.error());
            return at_once([kind = *kind] { return open_permission_settings(kind); });
        } },
    { { "open_proxy_settings", Runs::Task },
        [](AppHandle const& app, Json const&) -> Prepared {
            return TaskBody([app](Runtime&) { return open_proxy_settings(app); });
        } },
    { { "quit", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared { return at_once([app] { return quit(app); }); } },
    { { "request_permission", Runs::Task },
        [](AppHandle const&, Json const& arguments) -> Prepared {
            auto kind = argument<PermissionKind>(arguments, "kind", "request_permission");
            if (!kind)
                return std::unexpected(kind.error());
            return TaskBody([kind = *kind](Runtime& runtime) { return replying(request_permission(runtime, kind)); });
        } },
    { { "resume_auth", Runs::Task },
        [](AppHandle const& app, Json const&) -> Prepared {
            return TaskBody([app](Runtime&) { return replying_null(auth::resume_auth(app)); });
        } },
    { { "retry_install", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared { return at_once([app] { return retry_install(app); }); } },
    { { "save_proxy_settings", Runs::Task },
        [](AppHandle const& app, Json const& arguments) -> Prepared {
            auto settings = argument<ProxySettingsInput>(arguments, "settings", "save_proxy_settings");
            if (!settings)
                return std::unexpected(settings.error());
            return TaskBody([app, settings = std::move(*settings)](
                                Runtime& runtime) { return save_proxy_settings(app, runtime, settings); });
        } },
    { { "start_login", Runs::AtOnce },
        [](AppHandle const& app, Json const&) -> Prepared {
            return at_once([app] { return auth::start_login(app); });
        } },
    { { "stop_execution", Runs::Task },
        [](AppHandle const& app, Json const&) -> Prepared {
            return TaskBody([app](Runtime&) { return stop_execution(app); });
        } },
} };

std::array<CommandInfo, 24> const infos = [] {
    std::array<CommandInfo, 24> table {};
    std::ranges::transform(commands, table.begin(), &Command::info);
    return table;
}();

Command const* find(std::string_view name)
{
    auto const found = std::ranges::find(commands, name, [](Command const& command) { return command.info.name; });
    return found == commands.end() ? nullptr : &*found;
}

using ReplyFunction = std::function<void(Reply)>;

// A task that ends by an exception (a fault, or the runtime stopping under it) still answers the page.
boost::asio::awaitable<void> run_task(Runtime& runtime, TaskBody body, ReplyFunction reply, std::string command)
{
    std::optional<Reply> result;
    try {
        result = co_await body(runtime);
    } catch (std::exception const& error) {
        result = std::unexpected(fmt::format("Command {} failed: {}", command, error.what()));
    }
    reply(std::move(*result));
}

} // namespace

std::span<CommandInfo const> command_table()
{
    return infos;
}

CommandInfo const* find_command(std::string_view name)
{
    auto const* command = find(name);
    return command ? &infos[static_cast<std::size_t>(command - commands.data())] : nullptr;
}

void dispatch_command(AppHandle const& app, framework::Invoke invoke)
{
    dispatch_command(app, std::move(invoke), app_runtime(app));
}

void dispatch_command(AppHandle const& app, framework::Invoke invoke, Runtime* runtime)
{
    auto const* command = find(invoke.command);
    if (!command) {
        invoke.reply(std::unexpected(fmt::format("Command {} not found", invoke.command)));
        return;
    }
    if (!may_call(invoke.window_label, invoke.command)) {
        invoke.reply(std::unexpected(
            fmt::format("Command {} is not allowed for the window {}", invoke.command, invoke.window_label)));
        return;
    }
    if (command->info.runs == Runs::Task && !runtime) {
        invoke.reply(
            std::unexpected(fmt::format("Command {} can't run: the task runtime isn't running", invoke.command)));
        return;
    }
    auto body = command->prepare(app, invoke.arguments);
    if (!body) {
        invoke.reply(std::unexpected(std::move(body.error())));
        return;
    }
    if (auto* now = std::get_if<AtOnceBody>(&*body)) {
        invoke.reply((*now)());
        return;
    }
    runtime->spawn(run_task(*runtime, std::get<TaskBody>(std::move(*body)), std::move(invoke.reply), invoke.command));
}

OrderedJson proxy_status_reply(std::optional<ProxyStatus> const& status)
{
    if (!status)
        return nullptr;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, status->url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* text = nullptr;
        if (curl_url_get(url.get(), which, &text, 0) != CURLUE_OK)
            return std::nullopt;
        std::string copy(text);
        curl_free(text);
        return copy;
    };
    auto host = part(CURLUPART_HOST);
    if (!host || host->empty())
        return nullptr;
    // Host names compare without case; a parsed URL shows them in lower case.
    std::ranges::transform(*host, host->begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::optional<unsigned long> port;
    if (auto const own = part(CURLUPART_PORT)) {
        unsigned long number = 0;
        if (std::from_chars(own->data(), own->data() + own->size(), number).ec == std::errc())
            port = number;
    } else {
        static constexpr std::array<std::pair<std::string_view, unsigned long>, 5> defaults { { { "http", 80 },
            { "ws", 80 }, { "https", 443 }, { "wss", 443 }, { "ftp", 21 } } };
        auto const scheme = part(CURLUPART_SCHEME).value_or("");
        for (auto const& [name, number] : defaults) {
            if (scheme == name)
                port = number;
        }
    }
    if (!port || *port > 65535)
        return nullptr;
    return { { "host", *host }, { "port", *port }, { "needsLogin", status->needs_login },
        { "isManual", status->is_manual }, { "hasLogin", status->has_login } };
}

bool answer_update_offer(std::atomic<bool>& window_waits, bool is_install, std::function<bool(bool)> const& answer)
{
    if (!window_waits.exchange(false))
        return false;
    return answer(is_install);
}

} // namespace larkspire::app
