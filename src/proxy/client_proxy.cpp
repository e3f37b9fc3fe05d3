#include "proxy/client_proxy.h"

#include <mutex>

#include "logs/log.h"
#include "proxy/proxy_settings.h"
#include "proxy/services.h"
#include "proxy/state.h"
#include "settings/settings.h"

namespace larkspire::proxy {

namespace {

// The system's list that machine_proxy saw last, only to log its changes.
struct MachineProxyMemo {
    std::mutex lock;
    std::optional<std::string> list;
};

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

bool is_separator(char c)
{
    return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

bool equal_without_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size())
        return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[index]) != lower(right[index]))
            return false;
    }
    return true;
}

} // namespace

std::string backend_host(AppHandle const& app)
{
    auto* wired = services(app);
    if (wired == nullptr)
        return {};
    auto url = parse_url(wired->backend_url);
    return url ? url->host : std::string();
}

Result<std::optional<std::string>> client_proxy(AppHandle const& app)
{
    if (auto manual = settings::proxy_url_with_credentials(app))
        return std::optional<std::string>(manual->text);
    std::optional<Url> detected;
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        detected = state.detected;
    }
    if (detected)
        return std::optional<std::string>(detected->text);
    if (auto machine = machine_proxy(app))
        return std::optional<std::string>(machine->text);
    return std::optional<std::string>();
}

std::optional<Url> machine_proxy(AppHandle const& app)
{
    auto* wired = services(app);
    std::optional<std::string> list;
    if (wired != nullptr)
        list = named_proxy(wired->system.proxy_list(backend_host(app)));
    std::optional<Url> result;
    if (list) {
        auto urls = proxy_for_scheme(*list, "https");
        if (!urls.empty())
            result = std::move(urls.front());
    }
    auto& memo = managed<MachineProxyMemo>(app);
    std::lock_guard lock(memo.lock);
    if (!list) {
        memo.list.reset();
    } else if (memo.list != list) {
        if (result)
            LOG_INFO(log_target, "Machine-wide proxy: {}", host_and_port(*result));
        else
            LOG_INFO(log_target, "The machine-wide proxy has no address for HTTPS");
        memo.list = list;
    }
    return result;
}

std::optional<std::string> named_proxy(std::optional<std::string> list)
{
    if (!list || is_blank(*list))
        return std::nullopt;
    return list;
}

std::vector<Url> proxy_for_scheme(std::string_view list, std::string_view scheme)
{
    bool const per_scheme = list.find('=') != std::string_view::npos;
    std::vector<Url> urls;
    std::size_t position = 0;
    while (position < list.size()) {
        auto end = position;
        while (end < list.size() && !is_separator(list[end]))
            ++end;
        auto const piece = list.substr(position, end - position);
        position = end + 1;
        if (piece.empty())
            continue;
        auto address = piece;
        if (per_scheme) {
            auto const equals = piece.find('=');
            if (equals == std::string_view::npos || !equal_without_case(piece.substr(0, equals), scheme))
                continue;
            address = piece.substr(equals + 1);
            if (address.empty())
                continue;
        }
        if (auto url = normalize_address(address))
            urls.push_back(std::move(*url));
    }
    return urls;
}

std::optional<Url> normalize_address(std::string_view address)
{
    if (address.find("://") != std::string_view::npos)
        return parse_url(address);
    return parse_url("http://" + std::string(address));
}

void apply(AppHandle const& app)
{
    std::optional<Url> detected;
    auto& state = proxy_state(app);
    {
        std::lock_guard lock(state.lock);
        detected = state.detected;
    }
    std::string description;
    if (auto manual = settings::manual_proxy_url(app))
        description = "manual proxy " + host_and_port(*manual);
    else if (detected)
        description = "detected proxy " + host_and_port(*detected);
    else if (auto machine = machine_proxy(app))
        description = "machine-wide proxy " + host_and_port(*machine);
    else
        description = "none of the app, so the system proxy when one is set";
    std::lock_guard lock(state.lock);
    if (!state.last_in_use)
        LOG_INFO(log_target, "Proxy in use: {}", description);
    else if (*state.last_in_use != description)
        LOG_INFO(log_target, "Proxy in use: {} (before: {})", description, *state.last_in_use);
    state.last_in_use = std::move(description);
}

void restore_detected_proxy(AppHandle const& app)
{
    std::optional<Url> detected;
    if (auto path = app.settings_store_path()) {
        if (auto text = settings::get(settings::open_store(*path), settings::keys::detected_proxy))
            detected = parse_url(*text);
    }
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = std::move(detected);
    }
    apply(app);
}

} // namespace larkspire::proxy
