#include "http/backend.h"

#include <cctype>
#include <mutex>

#include <curl/curl.h>

#include "base/build_settings.h"
#include "http/clients.h"

namespace larkspire::http {

namespace {

std::mutex g_lock;
std::shared_ptr<Backend const> g_backend; // Guarded by g_lock; from the build settings on first use.

} // namespace

Backend backend_from(BuildSettings const& settings)
{
    return Backend {
        .base_url = settings.backend_url,
        .static_host = settings.static_host,
        .backend_pin = settings.backend_pin,
        .static_pin = settings.static_pin,
        .trusted_ca = settings.trusted_ca,
        .loopback_hosts = settings.loopback_hosts,
        .client_id = settings.oauth_client_id,
    };
}

std::shared_ptr<Backend const> backend()
{
    std::lock_guard lock(g_lock);
    if (!g_backend)
        g_backend = std::make_shared<Backend const>(backend_from(build_settings()));
    return g_backend;
}

std::string backend_host()
{
    auto const settings = backend();
    std::string host;
    if (CURLU* url = curl_url()) {
        char* text = nullptr;
        if (curl_url_set(url, CURLUPART_URL, settings->base_url.c_str(), 0) == CURLUE_OK
            && curl_url_get(url, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
            host = text;
            curl_free(text);
            // As the client sees a request's host: DNS names compare without case.
            for (char& c : host)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        curl_url_cleanup(url);
    }
    return host;
}

void set_backend(Backend values)
{
    {
        std::lock_guard lock(g_lock);
        g_backend = std::make_shared<Backend const>(std::move(values));
    }
    rebuild_clients();
}

} // namespace larkspire::http
