#include "updater/endpoint.h"

#include <fmt/format.h>

#include "base/build_settings.h"
#include "base/try.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/tls.h"
#include "logs/log.h"
#include "proxy/client_proxy.h"
#include "updater/minisign.h"
#include "updater/release_manifest.h"
#include "updater/signed_package.h"
#include "updater/version.h"

namespace larkspire::updater::check {

namespace {

constexpr std::string_view target = "larkspire_app_lib::updater::check";
// A package is the whole agent; this bounds what a wrong URL can make it hold in memory.
constexpr std::size_t max_package_bytes = 512 * 1024 * 1024;

void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string_view reason_phrase(int status)
{
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "";
    }
}

http::Request request(std::string url, std::string_view accept, http::TraceContext const& trace)
{
    auto request = http::Request::get(std::move(url));
    request.set_header("Accept", std::string(accept));
    request.set_header("traceparent", trace.traceparent());
    return request;
}

} // namespace

std::string endpoint_url()
{
    return http::backend()->base_url + "/api/v1/public/computerapp/update/{{target}}/{{arch}}/{{current_version}}";
}

std::string substitute_variables(std::string url, std::string_view version)
{
    std::pair<std::string_view, std::string_view> const variables[]
        = { { "target", update_target }, { "arch", update_arch }, { "current_version", version } };
    for (auto const& [name, value] : variables) {
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
    }
    return url;
}

Result<Updater> build_updater(
    AppHandle const& app, std::optional<http::TraceContext> const& parent, std::string url, Updater::VersionTest test)
{
    Updater updater;
    updater.m_trace = http::new_trace(parent);
    LOG_DEBUG(target, "The update requests are sent with {}", updater.m_trace.text());
    updater.m_url = std::move(url);
    updater.m_running_version = build_settings().version;
    updater.m_public_key = build_settings().updater_key;
    updater.m_test = test;
    auto tls = TRY(http::tls_config());
    auto builder = http::configure_update_client(http::ClientBuilder(), tls);
    if (auto proxy = TRY(proxy::client_proxy(app)))
        builder.proxy(std::move(*proxy));
    updater.m_client = TRY(builder.build());
    return updater;
}

Result<Updater::Checked> Updater::check() const
{
    auto response
        = TRY(m_client->send(request(substitute_variables(m_url, m_running_version), "application/json", m_trace)));
    if (response.status == 204)
        return Checked { .answer = Answer::NoRelease, .update = std::nullopt };
    if (!response.success()) {
        LOG_ERROR(target, "The update endpoint answered with status {}", response.status);
        return Checked { .answer = Answer::Refused, .update = std::nullopt };
    }
    auto release = TRY(json::parse(response.body));
    return Checked { .answer = Answer::Release, .update = TRY(update_of(release)) };
}

Result<std::optional<UpdateRecord>> Updater::update_of(Json const& release) const
{
    auto record = TRY(read_release_manifest(release));
    if (m_test == VersionTest::Any)
        return record;
    auto const running = Version::parse(m_running_version);
    auto const offered = Version::parse(record.version);
    if (!running || !offered || compare(*offered, *running) <= 0)
        return std::optional<UpdateRecord>();
    return record;
}

Result<std::string> Updater::download(UpdateRecord const& update) const
{
    if (!update.url.starts_with("https://"))
        LOG_WARNING(target, "the update download URL {} does not use the `https` protocol", update.url);
    auto get = request(update.url, "application/octet-stream", m_trace);
    get.max_body_bytes = max_package_bytes;
    auto response = TRY(m_client->send(get));
    if (!response.success()) {
        auto const reason = reason_phrase(response.status);
        return error_text(fmt::format(
            "Download request failed with status: {}{}{}", response.status, reason.empty() ? "" : " ", reason));
    }
    auto const trusted_comment = TRY(verify_minisign(response.body, update.signature, m_public_key));
    // Refused here, a package of another version is never stored as the download.
    TRY(check_signed_version(trusted_comment, update.version,
        m_test == VersionTest::Newer ? std::optional<std::string_view>(m_running_version) : std::nullopt));
    return std::move(response.body);
}

Result<Installer> download_installer_for_user(AppHandle const& app)
{
    auto updater
        = TRY(build_updater(app, std::nullopt, endpoint_url() + "?installForUser=true", Updater::VersionTest::Any));
    auto checked = TRY(updater.check());
    if (!checked.update)
        return error_text("the backend has no release");
    LOG_INFO(target, "Downloading the installer of {}", checked.update->version);
    auto bytes = TRY(updater.download(*checked.update));
    return Installer { .version = checked.update->version, .bytes = std::move(bytes) };
}

} // namespace larkspire::updater::check
