#include "platform/linux/gnome_system_proxy.h"

#include <arpa/inet.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace larkspire::platform::linux {

namespace {

constexpr char const* schema_id = "org.gnome.system.proxy";

struct UnrefObject {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, UnrefObject>;

// The schema's settings, or none when the schema isn't installed (g_settings_new would abort).
Settings open_settings(char const* id)
{
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (source == nullptr)
        return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
    if (schema == nullptr)
        return nullptr;
    Settings settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    return settings;
}

std::string string_of(GSettings* settings, char const* key)
{
    gchar* value = g_settings_get_string(settings, key);
    std::string text = value == nullptr ? std::string() : std::string(value);
    g_free(value);
    return text;
}

std::string strv_text(GSettings* settings, char const* key)
{
    gchar** values = g_settings_get_strv(settings, key);
    std::string text;
    for (gchar** value = values; value != nullptr && *value != nullptr; ++value) {
        if (!text.empty())
            text += ',';
        text += *value;
    }
    g_strfreev(values);
    return text;
}

bool is_blank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::uint32_t> ipv4(std::string const& text)
{
    in_addr address {};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return ntohl(address.s_addr);
}

bool entry_matches(std::string entry, std::string const& host)
{
    if (entry == "*")
        return true;
    if (auto const slash = entry.find('/'); slash != std::string::npos) {
        auto const network = ipv4(entry.substr(0, slash));
        auto const address = ipv4(host);
        int bits = std::atoi(entry.c_str() + slash + 1);
        if (!network || !address || bits < 0 || bits > 32)
            return false;
        std::uint32_t const mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
        return (*network & mask) == (*address & mask);
    }
    if (entry.starts_with("*."))
        entry.erase(0, 1);
    if (entry.starts_with('.'))
        return host.ends_with(entry) || host == entry.substr(1);
    return host == entry || host.ends_with("." + entry);
}

std::optional<std::string> first_variable(
    GnomeSystemProxy::Environment const& environment, std::initializer_list<std::string_view> names)
{
    for (auto name : names) {
        if (auto value = environment(name); value && !is_blank(*value))
            return value;
    }
    return std::nullopt;
}

std::optional<std::string> desktop_entry(std::string_view scheme)
{
    auto settings = open_settings(("org.gnome.system.proxy." + std::string(scheme)).c_str());
    if (!settings)
        return std::nullopt;
    auto const host = string_of(settings.get(), "host");
    auto const port = g_settings_get_int(settings.get(), "port");
    if (is_blank(host) || port <= 0 || port > 65535)
        return std::nullopt;
    bool const literal_v6 = host.find(':') != std::string::npos && !host.starts_with('[');
    return std::string(scheme) + "=" + (literal_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

} // namespace

bool bypasses(std::string_view list, std::string_view host)
{
    auto const name = lower(host);
    std::size_t position = 0;
    while (position < list.size()) {
        auto end = list.find_first_of(", \t\r\n", position);
        if (end == std::string_view::npos)
            end = list.size();
        auto const entry = lower(list.substr(position, end - position));
        position = end + 1;
        if (!entry.empty() && entry_matches(entry, name))
            return true;
    }
    return false;
}

GnomeSystemProxy::GnomeSystemProxy(Environment environment)
    : m_environment(std::move(environment))
{
}

GnomeSystemProxy::Environment GnomeSystemProxy::process_environment()
{
    return [](std::string_view name) -> std::optional<std::string> {
        std::string const key(name);
        char const* value = std::getenv(key.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

std::optional<std::string> GnomeSystemProxy::proxy_list(std::string_view host)
{
    auto const https = first_variable(m_environment, { "https_proxy", "HTTPS_PROXY" });
    auto const http = first_variable(m_environment, { "http_proxy", "HTTP_PROXY" });
    if (https || http) {
        if (auto no_proxy = first_variable(m_environment, { "no_proxy", "NO_PROXY" });
            no_proxy && bypasses(*no_proxy, host))
            return std::nullopt;
        std::string list;
        if (https)
            list = "https=" + *https;
        if (http)
            list += (list.empty() ? "http=" : ";http=") + *http;
        return list;
    }
    auto settings = open_settings(schema_id);
    if (!settings || string_of(settings.get(), "mode") != "manual")
        return std::nullopt;
    if (bypasses(strv_text(settings.get(), "ignore-hosts"), host))
        return std::nullopt;
    std::string list;
    for (auto scheme : { "https", "http" }) {
        if (auto entry = desktop_entry(scheme))
            list += (list.empty() ? "" : ";") + *entry;
    }
    if (list.empty())
        return std::nullopt;
    return list;
}

Result<AutomaticProxyConfiguration> GnomeSystemProxy::automatic_configuration()
{
    auto settings = open_settings(schema_id);
    if (!settings)
        return failure("read the desktop's proxy settings", "the schema org.gnome.system.proxy isn't installed");
    AutomaticProxyConfiguration configuration;
    if (string_of(settings.get(), "mode") != "auto")
        return configuration;
    auto url = string_of(settings.get(), "autoconfig-url");
    if (is_blank(url))
        configuration.auto_detect = true;
    else
        configuration.pac_url = std::move(url);
    return configuration;
}

} // namespace larkspire::platform::linux
