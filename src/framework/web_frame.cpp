#include "framework/web_frame.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "base/try.h"
#include "framework/app_scheme.h"
#include "framework/bridge.h"
#include "framework/deep_link.h"
#include "logs/log.h"
#include "platform/process.h"
#include "platform/termination_signals.h"

namespace larkspire::framework {

namespace {

constexpr auto log_target = "larkspire_app_lib::framework";
constexpr int failed_start_exit_code = 101;

bool is_web_url(std::string_view url)
{
    auto const lower = [](std::string_view text) {
        std::string result(text);
        std::ranges::transform(result, result.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
        return result;
    };
    auto const head = lower(url.substr(0, 8));
    auto const authority = head.starts_with("https://") ? url.substr(8)
        : head.starts_with("http://")                   ? url.substr(7)
                                                        : "";
    return !authority.empty() && !authority.starts_with('/')
        && std::ranges::none_of(url, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

// The page's answer goes out once, on the event-loop thread, whichever thread the handler replies from; an answer
// that comes after the frame is gone is dropped.
std::function<void(std::expected<nlohmann::ordered_json, std::string>)> once_on_loop(
    std::weak_ptr<WindowSystem> system, std::function<void(std::string)> reply)
{
    auto replied = std::make_shared<std::atomic<bool>>(false);
    return [system = std::move(system), replied, reply = std::move(reply)](
               std::expected<nlohmann::ordered_json, std::string> answer) {
        auto loop = system.lock();
        if (!loop || replied->exchange(true))
            return;
        auto text = bridge_reply(answer);
        if (loop->is_loop_thread())
            reply(std::move(text));
        else
            loop->post([reply, text = std::move(text)] { reply(text); });
    };
}

} // namespace

WebFrame::WebFrame(std::unique_ptr<WindowSystem> system, FrameOptions options)
    : m_system(std::move(system))
    , m_options(std::move(options))
{
    framework::set_frame_of(m_app, this);
}

WebFrame::~WebFrame()
{
    framework::set_frame_of(m_app, nullptr);
}

void WebFrame::register_plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
}

void WebFrame::set_setup(SetupHandler setup)
{
    m_setup = std::move(setup);
}

void WebFrame::set_invoke_handler(InvokeHandler handler)
{
    m_on_invoke = std::move(handler);
}

void WebFrame::set_menu_event_handler(MenuEventHandler handler)
{
    m_on_menu_event = std::move(handler);
}

Result<> WebFrame::build(Context built)
{
    constexpr auto action = "build the application";
    if (m_context)
        return failure(action, "it is built already");
    m_context = std::move(built);
    for (auto const& plugin : m_plugins) {
        switch (kind_of(plugin)) {
        case PluginKind::SingleInstance: {
            m_on_second_start = std::get<SingleInstancePlugin>(plugin).on_second_start;
            SecondStart const own { .arguments = m_options.arguments, .working_folder = m_options.working_folder };
            auto outcome = TRY(context(m_system->claim_instance(m_options.app_data_folder, own,
                                           [this](SecondStart start) { on_second_start(std::move(start)); }),
                action));
            if (std::holds_alternative<HandedOver>(outcome)) {
                // The running agent has this start's command line; nothing else of this process starts.
                m_handed_over = true;
                return {};
            }
            m_instance = std::move(std::get<std::unique_ptr<InstanceClaim>>(outcome));
            break;
        }
        case PluginKind::DeepLink: {
            auto const& schemes = std::get<DeepLinkPlugin>(plugin).schemes;
            m_deep_link_schemes = schemes;
            std::lock_guard lock(m_deep_link_mutex);
            m_deep_link = deep_link_of(m_options.arguments, schemes);
            break;
        }
        case PluginKind::Opener:
            m_opener = true;
            break;
        case PluginKind::Dialog:
            m_dialogs = true;
            break;
        // Their services live elsewhere: the log pipeline, start at login, the updater and the settings store.
        case PluginKind::Log:
        case PluginKind::Autostart:
        case PluginKind::Updater:
        case PluginKind::Store:
            break;
        }
    }
    return context(m_system->start({ .pages = m_context->pages, .bridge_script = m_context->bridge_script },
                       {
                           .on_page_message = [this](WebWindow& window,
                                                  PageMessage message) { on_page_message(window, std::move(message)); },
                           .on_window_destroyed = [this](std::string const& label) { on_window_destroyed(label); },
                           .on_menu_item =
                               [this](std::string const& item_id) {
                                   if (m_on_menu_event)
                                       m_on_menu_event(m_app, item_id);
                               },
                       }),
        action);
}

int WebFrame::run(RunEventHandler on_run_event)
{
    if (!m_context) {
        LOG_ERROR(log_target, "The event loop can't run: the application was not built");
        return failed_start_exit_code;
    }
    if (m_handed_over)
        return 0;
    m_on_run_event = std::move(on_run_event);

    auto signals = platform::watch_termination_signals(
        [this](std::string_view signal) { post([this, signal = std::string(signal)] { end_loop(0, signal); }); });
    if (!signals)
        LOG_WARNING(log_target, "The termination signals end the process at once: {}", signals.error().message);

    if (m_setup) {
        if (auto set_up = m_setup(m_app); !set_up) {
            LOG_ERROR(log_target, "The set-up of the application failed: {}", set_up.error().message);
            m_exiting = true;
            close_windows();
            return failed_start_exit_code;
        }
    }
    if (!m_exit_code)
        m_system->run_loop();
    return m_exit_code.value_or(0);
}

void WebFrame::finish(int exit_code)
{
    // A restarted agent must find the single-instance socket free.
    m_instance.reset();
    if (exit_code == restart_exit_code)
        restart();
}

void WebFrame::release_instance()
{
    m_instance.reset();
}

void WebFrame::request_exit(int code)
{
    post([this, code] { ask_to_exit(code); });
}

void WebFrame::post(std::function<void()> task)
{
    m_system->post(std::move(task));
}

Result<std::shared_ptr<WebWindow>> WebFrame::build_window(WindowOptions options)
{
    return m_system->call<std::shared_ptr<WebWindow>>(
        [this, options = std::move(options)] { return build_window_on_loop(options); }, m_options.call_deadline);
}

Result<std::shared_ptr<WebWindow>> WebFrame::build_window_on_loop(WindowOptions options)
{
    auto const action = fmt::format("build the window {}", options.label);
    if (m_exiting)
        return failure(action, "the application is exiting");
    if (options.label.empty())
        return failure(action, "it has no label");
    if (find_window(options.label))
        return failure(action, "a window with that label is open");
    std::shared_ptr<WebWindow> owner;
    if (!options.owner.empty()) {
        owner = find_window(options.owner);
        if (!owner)
            return failure(action, fmt::format("its owner {} is not open", options.owner));
    }
    auto window = TRY(context(m_system->build_window(options, owner.get()), action));
    std::lock_guard lock(m_windows_mutex);
    m_windows.emplace(window->label(), window);
    return window;
}

std::shared_ptr<WebWindow> WebFrame::find_window(std::string_view label)
{
    std::lock_guard lock(m_windows_mutex);
    auto const found = m_windows.find(label);
    return found == m_windows.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<WebWindow>> WebFrame::windows()
{
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<WebWindow>> all;
    for (auto const& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

Result<std::vector<Monitor>> WebFrame::monitors()
{
    return m_system->call<std::vector<Monitor>>([this] { return m_system->monitors(); }, m_options.call_deadline);
}

ListenerId WebFrame::listen(std::string event, EventHandler handler)
{
    std::lock_guard lock(m_listeners_mutex);
    auto const id = m_next_listener++;
    m_listeners.push_back({ .id = id, .event = std::move(event), .handler = std::move(handler) });
    return id;
}

void WebFrame::unlisten(ListenerId id)
{
    std::lock_guard lock(m_listeners_mutex);
    std::erase_if(m_listeners, [id](Listener const& listener) { return listener.id == id; });
}

void WebFrame::emit(std::string event, nlohmann::json payload)
{
    post([this, event = std::move(event), payload = std::move(payload)] { deliver(event, payload); });
}

void WebFrame::deliver(std::string const& event, nlohmann::json const& payload)
{
    std::vector<EventHandler> handlers;
    {
        std::lock_guard lock(m_listeners_mutex);
        for (auto const& listener : m_listeners) {
            if (listener.event == event)
                handlers.push_back(listener.handler);
        }
    }
    for (auto const& handler : handlers)
        handler(payload);
    for (auto const& window : windows()) {
        if (auto sent = window->emit(event, payload); !sent)
            LOG_WARNING(log_target, "Failed to send the event {} to the window {}: {}", event, window->label(),
                sent.error().message);
    }
}

std::optional<std::string> WebFrame::current_deep_link() const
{
    std::lock_guard lock(m_deep_link_mutex);
    return m_deep_link;
}

Result<> WebFrame::open_url(std::string_view url)
{
    constexpr auto action = "open the URL";
    if (!m_opener)
        return failure(action, "the opener plug-in is not registered");
    if (!is_web_url(url))
        return failure(action, "only http and https URLs are opened");
    return context(m_system->open_url(std::string(url)), action);
}

Result<> WebFrame::open_in_text_editor(std::filesystem::path const& file)
{
    constexpr auto action = "open the file in the text editor";
    if (!m_opener)
        return failure(action, "the opener plug-in is not registered");
    return context(m_system->open_in_text_editor(file), action);
}

Result<> WebFrame::open_path(std::filesystem::path const& path)
{
    constexpr auto action = "open the path";
    if (!m_opener)
        return failure(action, "the opener plug-in is not registered");
    return context(m_system->open_path(path), action);
}

Result<> WebFrame::add_tray_icon(TrayIconOptions options)
{
    auto const id = options.id;
    auto icon = TRY(m_system->call<std::shared_ptr<TrayIcon>>(
        [this, options = std::move(options)]() mutable {
            return m_system->create_tray_icon(std::move(options), [this](std::string const& item_id) {
                if (m_on_menu_event)
                    m_on_menu_event(m_app, item_id);
            });
        },
        m_options.call_deadline));
    std::lock_guard lock(m_trays_mutex);
    if (!m_trays.emplace(id, std::move(icon)).second)
        return failure("add the tray icon", fmt::format("there is a tray icon {} already", id));
    return {};
}

std::shared_ptr<TrayIcon> WebFrame::tray_icon(std::string_view id)
{
    std::lock_guard lock(m_trays_mutex);
    auto const found = m_trays.find(id);
    return found == m_trays.end() ? nullptr : found->second;
}

Result<> WebFrame::show_message_dialog(MessageDialog dialog)
{
    if (!m_dialogs)
        return failure("show the dialog", "the dialog plug-in is not registered");
    post([this, dialog = std::move(dialog)] { m_system->show_message_dialog(dialog); });
    return {};
}

bool WebFrame::show_dialog_and_wait(MessageDialog dialog)
{
    // No plug-in needed: the frame itself says why it can't start, before or instead of running.
    dialog.on_answer = [this, answered = std::move(dialog.on_answer)](bool first_button) {
        if (answered)
            answered(first_button);
        m_system->quit_loop();
    };
    m_system->show_message_dialog(dialog);
    m_system->run_loop();
    return true;
}

void WebFrame::on_page_message(WebWindow& window, PageMessage message)
{
    auto reply = once_on_loop(m_system, std::move(message.reply));
    auto const& label = window.label();
    // The channel is visible to every page of the web view, the backend's site too: only the app's own pages may
    // call, and only the commands granted to their window.
    if (!is_app_url(message.url)) {
        LOG_WARNING(log_target, "Refused a call of the page {} in the window {}: it is not one of the app's pages",
            origin_of(message.url), label);
        reply(std::unexpected("Calls are accepted only from the app's own pages"));
        return;
    }
    auto call = read_bridge_call(message.body);
    if (!call) {
        LOG_WARNING(log_target, "Refused a call in the window {}: {}", label, call.error().message);
        reply(std::unexpected(call.error().message));
        return;
    }
    if (!is_granted(m_context->grants, label, call->command)) {
        LOG_WARNING(
            log_target, "Refused the command {} in the window {}: it is not granted there", call->command, label);
        reply(std::unexpected(fmt::format("The command {} is not allowed in the window {}", call->command, label)));
        return;
    }
    if (!m_on_invoke) {
        reply(std::unexpected(fmt::format("command {} not found", call->command)));
        return;
    }
    m_on_invoke(m_app,
        Invoke {
            .command = std::move(call->command),
            .arguments = std::move(call->arguments),
            .window_label = label,
            .reply = std::move(reply),
        });
}

void WebFrame::on_window_destroyed(std::string const& label)
{
    bool last = false;
    {
        std::lock_guard lock(m_windows_mutex);
        last = m_windows.erase(label) > 0 && m_windows.empty();
    }
    if (last && !m_exiting)
        ask_to_exit(std::nullopt);
}

void WebFrame::on_second_start(SecondStart start)
{
    if (m_deep_link_schemes) {
        if (auto link = deep_link_of(start.arguments, *m_deep_link_schemes)) {
            {
                std::lock_guard lock(m_deep_link_mutex);
                m_deep_link = *link;
            }
            emit(std::string(deep_link_event), nlohmann::json::array({ *link }));
        }
    }
    if (m_on_second_start)
        m_on_second_start(m_app, std::move(start.arguments), std::move(start.working_folder));
}

void WebFrame::ask_to_exit(std::optional<int> code)
{
    if (m_exit_code)
        return;
    RunEvent event = ExitRequested { .code = code };
    if (m_on_run_event)
        m_on_run_event(m_app, event);
    if (!std::get<ExitRequested>(event).prevented)
        end_loop(code.value_or(0));
}

void WebFrame::end_loop(int code, std::string signal)
{
    if (m_exit_code)
        return;
    m_exiting = true;
    close_windows();
    m_exit_code = code;
    RunEvent event = Exit { .signal = std::move(signal) };
    if (m_on_run_event)
        m_on_run_event(m_app, event);
    m_system->quit_loop();
}

void WebFrame::close_windows()
{
    for (auto const& window : windows()) {
        if (auto closed = window->close(); !closed)
            LOG_WARNING(log_target, "Failed to close the window {}: {}", window->label(), closed.error().message);
    }
}

void WebFrame::restart()
{
    auto program = platform::executable_path();
    if (!program) {
        LOG_ERROR(log_target, "Failed to restart: {}", program.error().message);
        return;
    }
    std::span<std::string const> arguments(m_options.arguments);
    if (!arguments.empty())
        arguments = arguments.subspan(1);
    if (auto started = platform::start_program(*program, arguments); !started)
        LOG_ERROR(log_target, "Failed to restart: {}", started.error().message);
}

} // namespace larkspire::framework
