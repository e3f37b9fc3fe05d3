#include "base/build_settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base/try.h"
#include "build_config.h"

namespace larkspire {

namespace {

using nlohmann::json;

std::vector<std::string> split_keys(std::string_view list)
{
    std::vector<std::string> keys;
    while (!list.empty()) {
        auto const end = list.find(';');
        if (auto key = list.substr(0, end); !key.empty())
            keys.emplace_back(key);
        if (end == std::string_view::npos)
            break;
        list.remove_prefix(end + 1);
    }
    return keys;
}

// The reason alone; the callers below say what failed.
auto config_failure(std::string_view cause)
{
    return error_text(std::string(cause));
}

// Keeps nlohmann from taking the last of two equal members silently: a doubled member in a hand-edited file is
// almost always a mistake.
struct DuplicateFinder {
    std::vector<std::set<std::string>> open_objects;
    std::optional<std::string> duplicate;

    bool operator()(int, json::parse_event_t event, json& parsed)
    {
        switch (event) {
        case json::parse_event_t::object_start:
            open_objects.emplace_back();
            break;
        case json::parse_event_t::object_end:
            open_objects.pop_back();
            break;
        case json::parse_event_t::key:
            if (!open_objects.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default:
            break;
        }
        return true;
    }
};

Result<std::string> text_member(json const& config, char const* name)
{
    auto const found = config.find(name);
    if (found == config.end())
        return config_failure(fmt::format("\"{}\" is missing", name));
    if (!found->is_string() || found->get_ref<std::string const&>().empty())
        return config_failure(fmt::format("\"{}\" is not a non-empty text", name));
    return found->get<std::string>();
}

Result<std::vector<std::string>> text_list_member(json const& config, char const* name)
{
    auto const& value = config.at(name);
    if (!value.is_array())
        return config_failure(fmt::format("\"{}\" is not a list", name));
    std::vector<std::string> texts;
    for (auto const& element : value) {
        if (!element.is_string() || element.get_ref<std::string const&>().empty())
            return config_failure(fmt::format("\"{}\" holds something other than a non-empty text", name));
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

Result<std::string> pin_member(json const& config, char const* name)
{
    auto pin = TRY(text_member(config, name));
    bool const hex = std::ranges::all_of(pin, [](unsigned char c) { return std::isxdigit(c) != 0; });
    if (pin.size() != 64 || !hex)
        return config_failure(fmt::format("\"{}\" is not 64 hexadecimal digits", name));
    std::ranges::transform(pin, pin.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return pin;
}

Result<std::vector<std::string>> key_list_member(json const& config, char const* name)
{
    auto keys = TRY(text_list_member(config, name));
    for (auto const& key : keys) {
        unsigned char decoded[crypto_sign_PUBLICKEYBYTES + 1];
        std::size_t length = 0;
        int const status = sodium_base642bin(
            decoded, sizeof decoded, key.data(), key.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
        if (status != 0 || length != crypto_sign_PUBLICKEYBYTES)
            return config_failure(fmt::format("\"{}\" holds a text that is not a Base64 Ed25519 public key", name));
    }
    return keys;
}

Result<std::map<std::string, std::chrono::nanoseconds, std::less<>>> durations_member(json const& config)
{
    auto const& value = config.at("durations");
    if (!value.is_object())
        return config_failure("\"durations\" is not an object");
    std::map<std::string, std::chrono::nanoseconds, std::less<>> durations;
    for (auto const& [name, seconds] : value.items()) {
        if (!name.ends_with("Seconds") || name.size() == std::string_view("Seconds").size())
            return config_failure(fmt::format("the duration \"{}\" does not name its unit as \"<name>Seconds\"", name));
        // A year bounds the value well inside the range of nanoseconds.
        if (!seconds.is_number() || !std::isfinite(seconds.get<double>()) || seconds.get<double>() < 0
            || seconds.get<double>() > 365.0 * 24 * 3600)
            return config_failure(fmt::format("the duration \"{}\" is not a number of seconds", name));
        durations.emplace(
            name, std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds.get<double>())));
    }
    return durations;
}

} // namespace

std::chrono::nanoseconds BuildSettings::duration_or(std::string_view name, std::chrono::nanoseconds fallback) const
{
    auto const found = durations.find(name);
    return found == durations.end() ? fallback : found->second;
}

std::vector<std::string_view> BuildSettings::host_mode_markers() const
{
    return { native_messaging_host, chrome_extension_id, edge_extension_id, firefox_addon_id };
}

std::string_view BuildSettings::short_commit() const
{
    return std::string_view(commit).substr(0, 7);
}

BuildSettings configured_build_settings()
{
    return {
        .product_name = build_config::product_name,
        .version = build_config::version,
        .identifier = build_config::identifier,
        .package_name = build_config::package_name,
        .description = build_config::description,
        .support_email = build_config::support_email,
        .commit = build_config::commit,
        .developer_build = build_config::developer_build,
        .backend_url = build_config::backend_url,
        .static_host
        = build_config::static_host[0] == '\0' ? std::nullopt : std::optional<std::string>(build_config::static_host),
        .backend_pin = build_config::backend_pin,
        .static_pin = build_config::static_pin,
        .oauth_client_id = build_config::oauth_client_id,
        .execution_keys = split_keys(build_config::execution_keys),
        .vision_keys = split_keys(build_config::vision_keys),
        .updater_key = build_config::updater_key,
        .native_messaging_host = build_config::native_messaging_host,
        .firefox_addon_id = build_config::firefox_addon_id,
        .chrome_extension_id = build_config::chrome_extension_id,
        .edge_extension_id = build_config::edge_extension_id,
        .cloud_metadata_url = build_config::cloud_metadata_url,
        .trusted_ca = std::nullopt,
        .loopback_hosts = {},
        .durations = {},
    };
}

namespace {

Result<BuildSettings> apply_config(BuildSettings settings, std::string_view json_text)
{
    DuplicateFinder duplicates;
    json config;
    try {
        config = json::parse(json_text, std::ref(duplicates));
    } catch (json::exception const& error) {
        return config_failure(error.what());
    }
    if (!config.is_object())
        return config_failure("it is not a JSON object");
    if (duplicates.duplicate)
        return config_failure(fmt::format("\"{}\" appears twice", *duplicates.duplicate));

    static constexpr std::string_view known[] = { "backendUrl", "staticHost", "backendPin", "staticPin", "trustedCa",
        "hosts", "executionKeys", "visionKeys", "durations", "extensionIds", "updaterKey", "cloudMetadataUrl" };
    for (auto const& [name, value] : config.items()) {
        if (std::ranges::find(known, name) == std::end(known))
            return config_failure(fmt::format("\"{}\" is not a member of it", name));
    }

    auto backend_url = TRY(text_member(config, "backendUrl"));
    if (!backend_url.starts_with("https://") || backend_url.size() == 8 || backend_url.ends_with('/'))
        return config_failure("\"backendUrl\" is not an https origin without a trailing slash");
    settings.backend_url = std::move(backend_url);

    if (!config.contains("staticHost"))
        return config_failure("\"staticHost\" is missing");
    if (config["staticHost"].is_null())
        settings.static_host.reset();
    else
        settings.static_host = TRY(text_member(config, "staticHost"));

    settings.backend_pin = TRY(pin_member(config, "backendPin"));
    settings.static_pin = TRY(pin_member(config, "staticPin"));

    std::filesystem::path trusted_ca = TRY(text_member(config, "trustedCa"));
    if (!trusted_ca.is_absolute())
        return config_failure("\"trustedCa\" is not an absolute path");
    settings.trusted_ca = std::move(trusted_ca);

    if (!config.contains("hosts"))
        return config_failure("\"hosts\" is missing");
    settings.loopback_hosts = TRY(text_list_member(config, "hosts"));

    if (config.contains("cloudMetadataUrl")) {
        auto url = TRY(text_member(config, "cloudMetadataUrl"));
        if (!url.starts_with("http://") || url.size() == 7 || url.ends_with('/'))
            return config_failure("\"cloudMetadataUrl\" is not an http origin without a trailing slash");
        settings.cloud_metadata_url = std::move(url);
    }
    if (config.contains("executionKeys"))
        settings.execution_keys = TRY(key_list_member(config, "executionKeys"));
    if (config.contains("visionKeys"))
        settings.vision_keys = TRY(key_list_member(config, "visionKeys"));
    // A test's own key, so that packages it signs reach the agent.
    if (config.contains("updaterKey"))
        settings.updater_key = TRY(text_member(config, "updaterKey"));
    if (config.contains("durations"))
        settings.durations = TRY(durations_member(config));
    if (config.contains("extensionIds")) {
        auto const& ids = config["extensionIds"];
        if (!ids.is_object() || ids.size() != 3)
            return config_failure("\"extensionIds\" is not an object of chrome, edge and firefox");
        settings.chrome_extension_id = TRY(text_member(ids, "chrome"));
        settings.edge_extension_id = TRY(text_member(ids, "edge"));
        settings.firefox_addon_id = TRY(text_member(ids, "firefox"));
    }
    return settings;
}

} // namespace

Result<BuildSettings> apply_developer_config(BuildSettings defaults, std::string_view json_text)
{
    return context(apply_config(std::move(defaults), json_text), "read the developer configuration");
}

Result<BuildSettings> resolve_build_settings(
    BuildSettings defaults, bool developer_build, std::optional<std::filesystem::path> const& config_file)
{
    if (!developer_build || !config_file)
        return defaults;
    auto const action = fmt::format("read the developer configuration {}", config_file->string());
    std::ifstream file(*config_file, std::ios::binary);
    if (!file)
        return errno_failure(action);
    std::ostringstream text;
    text << file.rdbuf();
    return context(apply_config(std::move(defaults), text.str()), action);
}

BuildSettings const& build_settings()
{
    static BuildSettings const settings = [] {
        std::optional<std::filesystem::path> config_file;
        if (char const* path = std::getenv(developer_config_variable.data()); path != nullptr && *path != '\0')
            config_file = path;
        auto resolved = resolve_build_settings(configured_build_settings(), build_config::developer_build, config_file);
        if (!resolved) {
            std::fprintf(stderr, "%s\n", resolved.error().message.c_str());
            std::exit(101);
        }
        return std::move(*resolved);
    }();
    return settings;
}

} // namespace larkspire
