#include "browser/tabs.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/debug_text.h"
#include "logs/log.h"
#include "rpa/desktop/window_api.h"
#include "rpa/desktop/window_cover.h"
#include "rpa/engine/context.h"
#include "rpa/engine/pause.h"

namespace larkspire::rpa::browser {

namespace {

std::optional<std::int64_t> read_id(Json const& value)
{
    if (value.is_number_unsigned()) {
        auto const number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

// Absent: the empty text; present it must be a text.
bool read_text(Json const& object, char const* name, std::string& out)
{
    auto const found = object.find(name);
    if (found == object.end())
        return true;
    if (!found->is_string())
        return false;
    out = found->get<std::string>();
    return true;
}

} // namespace

std::string quoted_list(std::vector<std::string> const& texts)
{
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += debug_quoted(texts[i]);
    }
    return out + "]";
}

std::string upper_names(std::vector<BrowserType> const& types)
{
    std::vector<std::string> names;
    for (auto const type : types)
        names.emplace_back(native_messaging::upper_name(type));
    return quoted_list(names);
}

std::optional<Tab> read_tab(Json const& element)
{
    if (!element.is_object())
        return std::nullopt;
    auto const tab_id = element.find("tabId");
    auto const window_id = element.find("windowId");
    if (tab_id == element.end() || window_id == element.end())
        return std::nullopt;
    Tab tab;
    auto const tab_number = read_id(*tab_id);
    auto const window_number = read_id(*window_id);
    if (!tab_number || !window_number)
        return std::nullopt;
    tab.tab_id = *tab_number;
    tab.window_id = *window_number;
    if (!read_text(element, "title", tab.title) || !read_text(element, "url", tab.url))
        return std::nullopt;
    return tab;
}

std::vector<BrowserType> connected_browsers(IpcListener const& listener)
{
    std::vector<BrowserType> types;
    for (auto const& client : listener.connected_clients()) {
        if (auto const type = client->browser_type())
            types.push_back(*type);
    }
    std::ranges::sort(types);
    auto const repeated = std::ranges::unique(types);
    types.erase(repeated.begin(), repeated.end());
    return types;
}

api::HostResult<std::vector<FoundTab>> query_tabs(RpaContext& context, IpcListener& listener,
    std::vector<BrowserType> const& types, std::vector<std::string> const& patterns, std::uint64_t timeout_seconds)
{
    TRY(api::from_stop(pause::wait_while_paused(context)));
    std::vector<FoundTab> found;
    if (types.empty()) {
        LOG_INFO(browser_target, "No browsers to query");
        return found;
    }
    LOG_INFO(browser_target, "Querying for {} in {} browser types: {}", quoted_list(patterns), types.size(),
        upper_names(types));
    using Kind = native_messaging::BrowserClientError::Kind;
    for (auto const type : types) {
        auto const name = native_messaging::upper_name(type);
        auto const reply = listener.request(
            type, "query_tabs", Json { { "url_patterns", patterns } }, std::chrono::seconds(timeout_seconds));
        if (!reply) {
            auto const& error = reply.error();
            if (error.kind == Kind::NoResponse)
                LOG_WARNING(browser_target, "{} did not respond", name);
            else if (error.kind == Kind::ExtensionError)
                LOG_ERROR(browser_target, "{} error: {}", name, error.text);
            else
                LOG_ERROR(browser_target, "Error querying {}: {}", name, error.text);
            continue;
        }
        if (!reply->data.is_array()) {
            LOG_ERROR(browser_target, "{} unexpected response", name);
            continue;
        }
        LOG_INFO(browser_target, "{} found {} tab(s)", name, reply->data.size());
        for (auto const& element : reply->data) {
            if (auto tab = read_tab(element))
                found.push_back(FoundTab { std::move(*tab), type });
        }
    }
    return found;
}

api::HostResult<FoundTab> pick_tab(RpaContext& context, BrowserEnvironment const& environment,
    std::vector<FoundTab> const& tabs, std::string const& label, bool allow_multiple, bool activate)
{
    if (tabs.empty()) {
        return api::user_error(fmt::format(
            "Geen browser tabbladen gevonden voor {0}. Zorg ervoor dat het tabblad geopend is in een browser.\n"
            "Staat {0} open in een incognito- of privévenster? Sta de browserextensie dan toe om ook daar te "
            "werken, via de instellingen van de extensie (Details).",
            label));
    }
    if (tabs.size() > 1) {
        if (!allow_multiple) {
            std::string names;
            std::optional<BrowserType> previous;
            for (auto const& tab : tabs) {
                if (previous == tab.browser)
                    continue;
                if (previous)
                    names += ", ";
                names += native_messaging::upper_name(tab.browser);
                previous = tab.browser;
            }
            return api::user_error(fmt::format(
                "Meerdere browser tabbladen ({}) gevonden voor {}. Gevonden in: {}. Sluit alle tabbladen behalve één.",
                tabs.size(), label, names));
        }
        std::vector<std::string> items;
        for (auto const& tab : tabs)
            items.push_back(fmt::format("{}: {}", native_messaging::upper_name(tab.browser), tab.tab.url));
        LOG_INFO(browser_target, "Multiple tabs, picking the first one: {}", quoted_list(items));
    }
    FoundTab const& chosen = tabs.front();
    auto const name = native_messaging::upper_name(chosen.browser);
    LOG_INFO(browser_target, "Found matching tab in {}: {} ({})", name, chosen.tab.title, chosen.tab.url);
    if (activate) {
        TRY(api::from_stop(pause::wait_while_paused(context)));
        std::optional<desktop::WindowInfo> window;
        if (environment.windows) {
            for (auto const& visible : environment.windows->visible_windows()) {
                if (browser_type_of_process(visible.app) == chosen.browser) {
                    window = visible;
                    break;
                }
            }
        }
        if (window) {
            (void)environment.windows->window_activate(*window, desktop::own_input_runner(context));
            if (auto const& cover = desktop::window_cover_of(context))
                cover->set_target(window->hwnd);
        } else {
            LOG_WARNING(browser_target, "No {} window found to activate", name);
        }
    }
    return chosen;
}

std::optional<BrowserType> browser_type_of_process(std::string_view given)
{
    std::string name(given);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.size() < 4)
        return std::nullopt;
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);
    // The Windows names, then the executables of the Linux packages (Debian's Firefox is firefox-esr, and the
    // wrapper scripts' names appear when a window's process is the script).
    static constexpr std::array<std::pair<std::string_view, BrowserType>, 11> names { {
        { "chrome", BrowserType::Chrome },
        { "chromium", BrowserType::Chromium },
        { "msedge", BrowserType::Edge },
        { "firefox", BrowserType::Firefox },
        { "opera", BrowserType::Opera },
        { "google-chrome", BrowserType::Chrome },
        { "chromium-browser", BrowserType::Chromium },
        { "microsoft-edge", BrowserType::Edge },
        { "firefox-esr", BrowserType::Firefox },
        { "google-chrome-stable", BrowserType::Chrome },
        { "microsoft-edge-stable", BrowserType::Edge },
    } };
    for (auto const& [known, type] : names) {
        if (name == known)
            return type;
    }
    return std::nullopt;
}

std::optional<BrowserWindow> active_window(BrowserEnvironment const& environment)
{
    if (!environment.windows)
        return std::nullopt;
    auto const front = environment.windows->desktop().foreground();
    if (!front)
        return std::nullopt;
    BrowserWindow window;
    window.window = *front;
    window.process_id = environment.windows->desktop().process_id(*front);
    window.title = environment.windows->window_title(*front);
    if (window.process_id != 0)
        window.process_name = environment.windows->process_name(window.process_id).value_or("");
    return window;
}

} // namespace larkspire::rpa::browser
