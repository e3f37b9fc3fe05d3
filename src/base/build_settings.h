// The build's fixed values (product, version, backend, pins, keys, extension ids), read in one place. Builds
// configured with LARKSPIRE_DEVELOPER may point the backend-related ones at a local test backend through the
// developer configuration file named by LARKSPIRE_DEVELOPER_CONFIG; release builds never read that file.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspire {

inline constexpr std::string_view developer_config_variable = "LARKSPIRE_DEVELOPER_CONFIG";

struct BuildSettings {
    std::string product_name;
    std::string version;
    std::string identifier; // Also the name of the application data folder.
    std::string package_name;
    std::string description;
    std::string support_email;    // At the end of the About text.
    std::string commit;           // The full source revision, or "unknown" outside a git checkout.
    bool developer_build = false; // Configured with LARKSPIRE_DEVELOPER: developer files and variables count.

    std::string backend_url;                // https origin without a trailing slash
    std::optional<std::string> static_host; // Host of the static web front-end; none in a test set-up without one.
    std::string backend_pin;                // SHA-256 of the SubjectPublicKeyInfo, 64 lower-case hex digits
    std::string static_pin;
    std::string oauth_client_id;
    std::vector<std::string> execution_keys; // Ed25519 public keys of scripts, Base64
    std::vector<std::string> vision_keys;    // Ed25519 public keys of reference images, Base64
    std::string updater_key;                 // minisign public key, Base64 text of its key file

    std::string native_messaging_host; // The host's name, as the browsers know it
    std::string firefox_addon_id;
    std::string chrome_extension_id;
    std::string edge_extension_id;

    // Origin of the cloud provider's instance-metadata service (plain HTTP), which cloud mode signs in with.
    std::string cloud_metadata_url;

    // Only a developer configuration sets these.
    std::optional<std::filesystem::path> trusted_ca; // PEM file of an extra certificate authority
    std::vector<std::string> loopback_hosts;         // Host names that resolve to 127.0.0.1
    // Shortened durations of tests, by their name in the file ("executionTimeLimitSeconds").
    std::map<std::string, std::chrono::nanoseconds, std::less<>> durations;

    // The named duration of a developer configuration, else `fallback`.
    std::chrono::nanoseconds duration_or(std::string_view name, std::chrono::nanoseconds fallback) const;
    // The texts whose presence in an argument after the first makes the process the native-messaging host:
    // the host's name, both browser-store extension ids and the Firefox add-on id.
    std::vector<std::string_view> host_mode_markers() const;
    // The first 7 characters of the revision, as the start banner shows it.
    std::string_view short_commit() const;
};

// The build's own values, as configured.
BuildSettings configured_build_settings();

// `defaults` with the developer configuration `json_text` applied. Members: backendUrl, staticHost (text or
// null), backendPin, staticPin, trustedCa (absolute path), hosts, and optionally cloudMetadataUrl (an http origin
// without a trailing slash), executionKeys, visionKeys, updaterKey,
// durations ({"<name>Seconds": seconds}) and extensionIds ({"chrome", "edge", "firefox"}: the extensions that
// the host manifests allow and whose origin selects the host mode, e.g. a test extension's). Any other member, a
// missing or duplicated one, or a value of the wrong form is an error.
Result<BuildSettings> apply_developer_config(BuildSettings defaults, std::string_view json_text);

// The effective settings: `defaults` as they are unless `developer_build`; in a developer build with a
// `config_file`, that file applied to them. An unreadable or malformed file is an error, never ignored.
Result<BuildSettings> resolve_build_settings(
    BuildSettings defaults, bool developer_build, std::optional<std::filesystem::path> const& config_file);

// The effective settings of this process, resolved on first use from the build's values and the environment.
// A developer configuration that can't be used ends the process with exit code 101 and the reason on standard
// error; the entry point asks first, so that this happens at start-up. Any thread may call.
BuildSettings const& build_settings();

} // namespace larkspire
