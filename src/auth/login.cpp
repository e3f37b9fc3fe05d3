#include "auth/login.h"

// g++ 12 warns falsely that a coroutine frame is freed by a mismatched operator delete (Asio's frame allocator
// declares both, and inlining sees only one of them; GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "auth/auth_state.h"
#include "auth/error_screen.h"
#include "auth/services.h"
#include "auth/token_endpoint.h"
#include "auth/token_life.h"
#include "base/encoding.h"
#include "base/random.h"
#include "base/runtime.h"
#include "http/backend.h"
#include "http/clients.h"
#include "http/pin_check.h"
#include "http/request_log.h"
#include "logs/log.h"
#include "platform/computer.h"
#include "settings/settings.h"

namespace larkspire::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "larkspire_app_lib::auth";
constexpr std::string_view device_authorize_name = "GET oauth2/device_authorize";
constexpr std::string_view device_code_grant = "urn:ietf:params:oauth:grant-type:device_code";

struct DeviceAuthorization {
    std::string device_code;
    std::string verification_uri_complete;
    std::int64_t expires_in = 0;
};

constexpr auto json_record(json::Tag<DeviceAuthorization>)
{
    return json::record<DeviceAuthorization>("DeviceAuthorization",
        json::required("device_code", &DeviceAuthorization::device_code),
        json::required("verification_uri_complete", &DeviceAuthorization::verification_uri_complete),
        json::required("expires_in", &DeviceAuthorization::expires_in));
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+", every other byte "%XY".
std::string form_encode(std::string_view text)
{
    std::string out;
    for (char const c : text) {
        auto const byte = static_cast<unsigned char>(c);
        bool const letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (letter_or_digit || c == '*' || c == '-' || c == '.' || c == '_')
            out += c;
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", byte);
    }
    return out;
}

struct FreeUrl {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct FreeText {
    void operator()(char* text) const { curl_free(text); }
};

// Asks the device-authorization endpoint for a device code. Blocks.
Result<DeviceAuthorization> authorize_device(
    AppHandle const& app, std::string const& challenge, http::TraceContext const& login_trace)
{
    auto const backend = http::backend();
    auto request = http::Request::get(
        fmt::format("{}/oauth2/device_authorize?client_id={}&code_challenge_method=S256&code_challenge={}",
            backend->base_url, form_encode(backend->client_id), form_encode(challenge)));
    http::TraceContext const trace = http::new_trace(request, login_trace);
    auto client = http::client(app);
    auto response = client ? client->send(request) : Result<http::Response>(std::unexpected(client.error()));
    if (response && response->status >= 400 && response->status <= 599) {
        response = error_text(
            fmt::format("The device authorization endpoint returned {}", http::status_text(response->status)));
    }
    if (!response) {
        http::log_failed(device_authorize_name, response.error(), trace);
        return std::unexpected(std::move(response).error());
    }
    return context(json::read_text<DeviceAuthorization>(response->body), "read the device authorization");
}

std::optional<std::string> computer_id(AppHandle const& app)
{
    auto const path = app.settings_store_path();
    if (!path)
        return std::nullopt;
    auto identity = read_identity(settings::open_store(*path));
    if (!identity)
        return std::nullopt;
    return std::move(identity->computer_id);
}

// A device code lifetime beyond this comes from a broken endpoint; it is only kept from overflowing the deadline.
constexpr std::int64_t longest_device_code_lifetime = 366LL * 24 * 60 * 60;

} // namespace

std::string computer_parameter()
{
    return fmt::format("{}/{}", platform::host_name(), platform::user_name());
}

std::string pkce_challenge(std::string_view verifier)
{
    std::array<std::byte, crypto_hash_sha256_BYTES> digest {};
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(digest.data()),
        reinterpret_cast<unsigned char const*>(verifier.data()), verifier.size());
    return base64_encode(digest, Base64::UrlSafeNoPadding);
}

Pkce make_pkce()
{
    std::array<std::byte, 32> bytes {};
    random_bytes(bytes);
    std::string verifier = base64_encode(bytes, Base64::UrlSafeNoPadding);
    std::string challenge = pkce_challenge(verifier);
    return Pkce { std::move(verifier), std::move(challenge) };
}

Result<std::string> with_query_pairs(
    std::string_view url, std::vector<std::pair<std::string, std::string>> const& pairs)
{
    std::unique_ptr<CURLU, FreeUrl> parsed(curl_url());
    if (!parsed)
        return failure("read the verification page's address", "out of memory");
    if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, std::string(url).c_str(), 0); code != CURLUE_OK)
        return failure("read the verification page's address", curl_url_strerror(code));
    char* text = nullptr;
    if (CURLUcode code = curl_url_get(parsed.get(), CURLUPART_URL, &text, 0); code != CURLUE_OK)
        return failure("read the verification page's address", curl_url_strerror(code));
    std::string whole(std::unique_ptr<char, FreeText>(text).get());
    // Appended as written here: libcurl's own appending would rewrite the escapes in lower case.
    std::size_t const fragment = std::min(whole.find('#'), whole.size());
    std::string added;
    for (auto const& [name, value] : pairs)
        added += fmt::format("&{}={}", form_encode(name), form_encode(value));
    if (added.empty())
        return whole;
    if (whole.substr(0, fragment).find('?') == std::string::npos)
        added[0] = '?';
    whole.insert(fragment, added);
    return whole;
}

nlohmann::ordered_json start_login(AppHandle const& app)
{
    auto& state = app.state<AuthState>();
    state.set_login_error(std::nullopt);
    state.login_running = true;
    std::uint64_t const n = ++state.login_counter;
    if (AuthServices* wired = services(app, "start the login"))
        wired->runtime.spawn(login_task(app, n));
    return nullptr;
}

nlohmann::ordered_json get_login_status(AppHandle const& app)
{
    auto& state = app.state<AuthState>();
    nlohmann::ordered_json status { { "isRunning", state.login_running.load() } };
    if (auto error = state.login_error())
        status["error"] = std::move(*error);
    status["isConnectionFailure"] = state.login_connection_failure.load();
    return status;
}

asio::awaitable<Result<std::optional<Token>>> login(AppHandle app, std::uint64_t n)
{
    AuthServices* wired = services(app, "log in");
    if (!wired)
        co_return error_text("The sign-in isn't set up");
    auto& state = app.state<AuthState>();
    LOG_INFO(log_target, "Starting login");
    http::TraceContext const trace = http::TraceContext::create();
    Pkce const pkce = make_pkce();

    auto authorize = [app, challenge = pkce.challenge, trace] { return authorize_device(app, challenge, trace); };
    auto authorization = co_await wired->runtime.run_blocking(std::move(authorize));
    if (!authorization)
        co_return std::unexpected(std::move(authorization).error());

    std::vector<std::pair<std::string, std::string>> pairs { { "comp", computer_parameter() } };
    if (auto id = computer_id(app))
        pairs.emplace_back("computerId", std::move(*id));
    auto page = with_query_pairs(authorization->verification_uri_complete, pairs);
    if (!page)
        co_return std::unexpected(std::move(page).error());
    // The page may only show in the window once its host has shown the pinned key.
    auto check = [app, url = *page, &clock = wired->clock] { return http::check_pin(app, url, clock); };
    auto checked = co_await wired->runtime.run_blocking(std::move(check));
    if (!checked)
        co_return std::unexpected(std::move(checked).error());
    auto loaded = wired->main_window.load_backend_page(*page);
    if (!loaded)
        co_return std::unexpected(std::move(loaded).error());

    auto const lifetime = std::clamp<std::int64_t>(authorization->expires_in, 0, longest_device_code_lifetime);
    auto const deadline = wired->clock.steady_now() + std::chrono::seconds(lifetime);
    std::chrono::seconds wait = poll_interval;
    for (;;) {
        co_await wired->sleeper.sleep_for(wait);
        if (state.login_counter != n) {
            LOG_INFO(log_target, "Login cancelled");
            co_return std::optional<Token>();
        }
        if (wired->clock.steady_now() >= deadline) {
            LOG_INFO(log_target, "Login expired");
            co_return std::optional<Token>();
        }
        std::map<std::string, std::string> fields {
            { "grant_type", std::string(device_code_grant) },
            { "device_code", authorization->device_code },
            { "code_verifier", pkce.verifier },
        };
        TokenOutcome outcome = co_await ask_token_endpoint(app, std::move(fields), trace);
        if (auto* token = std::get_if<Token>(&outcome)) {
            LOG_INFO(log_target, "Logged in");
            co_return std::optional<Token>(std::move(*token));
        }
        if (auto* error = std::get_if<Error>(&outcome))
            co_return std::unexpected(std::move(*error));
        auto const& refused = std::get<OAuthError>(outcome);
        if (refused.code == OAuthError::Code::AuthorizationPending)
            continue;
        // RFC 8628 asks a client told to slow down to wait 5 s longer from then on, not to give up.
        if (refused.text == "slow_down") {
            wait += slow_down_step;
            continue;
        }
        LOG_INFO(log_target, "Login rejected: {}", refused.text);
        co_return std::optional<Token>();
    }
}

asio::awaitable<void> login_task(AppHandle app, std::uint64_t n)
{
    AuthServices* wired = services(app, "log in");
    if (!wired)
        co_return;
    auto& state = app.state<AuthState>();
    auto outcome = co_await login(app, n);
    if (!outcome) {
        LOG_WARNING(log_target, "Error logging in: {}", http::error_text(outcome.error()));
        if (is_connection_failure(outcome.error()) && state.login_counter == n) {
            auto const found = co_await wired->neighbours.lookup_proxy(app);
            if (found != proxy::LookupResult::Nothing && state.login_counter == n) {
                auto again = co_await login(app, n);
                if (!again)
                    LOG_WARNING(log_target, "Error logging in again after the proxy lookup: {}",
                        http::error_text(again.error()));
                outcome = std::move(again);
            }
        }
    }

    if (state.login_counter == n) {
        if (!outcome) {
            state.login_connection_failure = is_connection_failure(outcome.error());
            state.set_login_error(error_details(app, http::error_text(outcome.error())));
        }
        state.login_running = false;
    }
    if (outcome && *outcome) {
        co_await use_new_token(app, std::move(**outcome));
        co_return;
    }
    if (state.login_counter == n)
        wired->main_window.show_screen(Screen::Login);
}

} // namespace larkspire::auth
