#include "cloud/login.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/runtime.h"
#include "base/try.h"
#include "http/request_log.h"
#include "http/trace.h"
#include "logs/log.h"

namespace larkspire::cloud {

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::cloud";

std::string metadata_path(LoginServices const& services, std::string_view path)
{
    return fmt::format("{}{}{}", services.metadata_url, metadata_prefix, path);
}

Result<http::Client> metadata_client()
{
    // An empty proxy is none at all, not even the environment's: the metadata service is link-local.
    return http::ClientBuilder().proxy("").timeout(metadata_timeout).build();
}

Result<std::string> identity(
    LoginServices const& services, http::Client const& client, std::string const& token, std::string_view segment)
{
    auto request = http::Request::get(metadata_path(services, fmt::format("/dynamic/instance-identity/{}", segment)));
    request.set_header("X-aws-ec2-metadata-token", token);
    return fetch_body(client, request);
}

// Unix seconds `seconds` from now, saturated at the ends of the range.
std::int64_t expiry(Clock const& clock, std::int64_t seconds)
{
    auto const now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    if (seconds > 0 && now > most - seconds)
        return most;
    if (seconds < 0 && now < least - seconds)
        return least;
    return now + seconds;
}

} // namespace

Result<std::string> fetch_body(http::Client const& client, http::Request const& request)
{
    auto response = TRY(client.send(request));
    if (response.status >= 400) {
        return error_text(fmt::format("HTTP status {} error ({}) for url ({})",
            response.status < 500 ? "client" : "server", http::status_text(response.status), request.url));
    }
    return std::move(response.body);
}

AttemptOutcome attempt_login(LoginServices const& services)
{
    auto metadata = metadata_client();
    if (!metadata)
        return std::move(metadata).error();
    auto token_request = http::Request::get(metadata_path(services, "/api/token"));
    token_request.method = "PUT";
    token_request.set_header("X-aws-ec2-metadata-token-ttl-seconds", "21600");
    auto token = fetch_body(*metadata, token_request);
    if (!token)
        return std::move(token).error();
    auto document = identity(services, *metadata, *token, "document");
    if (!document)
        return std::move(document).error();
    auto signature = identity(services, *metadata, *token, "signature");
    if (!signature)
        return std::move(signature).error();

    auto backend = services.backend_client();
    if (!backend)
        return std::move(backend).error();
    auto request = http::Request::post(fmt::format("{}/api/v1/computerapp/cloud/token", services.backend_url),
        json::dump(Json { { "document", std::move(*document) }, { "signature", std::move(*signature) } }),
        "application/json");
    auto const trace = http::new_trace(request, std::nullopt);
    auto response = backend->send(request);
    if (!response) {
        http::log_failed(token_request_name, response.error(), trace);
        return std::move(response).error();
    }
    if (response->status == 408)
        return NotAssigned {};
    if (!response->success()) {
        http::log_returned(token_request_name, response->status, trace);
        return Error { fmt::format("HTTP status {} error ({}) for url ({})",
            response->status < 500 ? "client" : "server", http::status_text(response->status), request.url) };
    }
    auto answer = json::read_text<CloudToken>(response->body);
    if (!answer)
        return Error { fmt::format("Failed to read the cloud token: {}", answer.error().message) };
    return std::move(*answer);
}

std::chrono::seconds retry_delay(std::int64_t attempt)
{
    return attempt >= 4 ? std::chrono::seconds(15)
                        : std::chrono::seconds(std::int64_t { 1 } << std::max<std::int64_t>(attempt, 0));
}

std::chrono::seconds renewal_delay(std::int64_t expires_in)
{
    auto const lifetime = std::chrono::seconds(std::max<std::int64_t>(expires_in, 0));
    return std::max({ lifetime - renewal_margin, lifetime / 2, std::chrono::seconds(shortest_renewal) });
}

boost::asio::awaitable<std::int64_t> login(LoginServices const& services)
{
    LOG_INFO(log_target, "Starting cloud login...");
    std::int64_t attempt = 1;
    for (;;) {
        auto job = [&services] { return attempt_login(services); };
        auto outcome = co_await services.runtime.run_blocking(std::move(job));
        if (std::holds_alternative<NotAssigned>(outcome)) {
            LOG_DEBUG(log_target, "Cloud instance not yet assigned, waiting again");
            co_await services.sleeper.sleep_for(not_assigned_delay);
            continue;
        }
        if (auto* failed = std::get_if<Error>(&outcome)) {
            LOG_WARNING(log_target, "Cloud login attempt {} failed: {}", attempt, failed->message);
            co_await services.sleeper.sleep_for(retry_delay(attempt));
            ++attempt;
            continue;
        }
        auto& token = std::get<CloudToken>(outcome);
        LOG_INFO(log_target, "Cloud login successful. Token expires in {} seconds", token.expires_in);
        services.steps.replace_token(std::move(token.access_token), expiry(services.clock, token.expires_in));
        services.steps.update_menu();
        services.steps.reconnect();
        services.steps.request_log_upload();
        co_return token.expires_in;
    }
}

boost::asio::awaitable<void> stay_signed_in(LoginServices const& services, std::function<void()> signed_in)
{
    auto expires_in = co_await login(services);
    signed_in();
    for (;;) {
        auto const delay = renewal_delay(expires_in);
        LOG_INFO(log_target, "Cloud login again in {} seconds, before the token expires", delay.count());
        co_await services.sleeper.sleep_for(delay);
        expires_in = co_await login(services);
    }
}

} // namespace larkspire::cloud
