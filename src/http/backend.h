// Where the backend is and how it is recognised: the values the HTTP clients, the pin check and the token
// endpoint read. They come from the build settings (with the developer configuration); tests point them at
// the local test backend.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace larkspire {
struct BuildSettings;
}

namespace larkspire::http {

struct Backend {
    std::string base_url;                   // https origin without a trailing slash
    std::optional<std::string> static_host; // the static-file host, if there is one
    std::string backend_pin; // SHA-256 of the backend host's SubjectPublicKeyInfo, 64 lower-case hex digits
    std::string static_pin;  // the same for the static host
    // A PEM file of a CA trusted besides the system's (developer configurations only).
    std::optional<std::filesystem::path> trusted_ca;
    std::vector<std::string> loopback_hosts; // names that every backend client connects to on 127.0.0.1
    std::string client_id;                   // the OAuth client identifier
};

// The backend's values among the build settings.
Backend backend_from(BuildSettings const&);

// The values in force. Any thread.
std::shared_ptr<Backend const> backend();
// The host of the backend's base address ("" when it has none).
std::string backend_host();

// Replaces the values (tests: the local test backend) and rebuilds the clients. Any thread.
void set_backend(Backend);

} // namespace larkspire::http
