#include "http/pin_check.h"

#include <condition_variable>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/try.h"
#include "http/clients.h"
#include "http/request_log.h"
#include "logs/throttle.h"

namespace larkspire::http {

namespace {

using namespace std::chrono_literals;

constexpr auto remembered_for = 600s;
constexpr auto check_interval = 300s;

// Origins whose check passed, with the monotonic time of the pass.
struct PassedOrigins {
    std::mutex lock;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> origins; // Guarded by lock.
};

PassedOrigins& passed_origins()
{
    static PassedOrigins instance;
    return instance;
}

logs::LogThrottle pin_check_site { logs::Level::Warning, 3600s, "larkspire_app_lib::http" };

} // namespace

Result<std::string> origin_of(std::string_view text)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK)
        return failure("check the pin", "the URL isn't valid");
    auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, flags) != CURLUE_OK)
            return std::nullopt;
        std::string result(value);
        curl_free(value);
        return result;
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    if (!scheme || !host)
        return failure("check the pin", "the URL has no host");
    for (char& c : *host)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
    return port ? fmt::format("{}://{}:{}", *scheme, *host, *port) : fmt::format("{}://{}", *scheme, *host);
}

Result<> check_pin(AppHandle const& app, std::string_view url, Clock const& clock)
{
    auto const origin = TRY(origin_of(url));
    auto& passed = passed_origins();
    {
        std::lock_guard lock(passed.lock);
        if (auto found = passed.origins.find(origin); found != passed.origins.end()) {
            auto const now = clock.steady_now();
            // A time ahead of now can only come from a clock that went wrong: trust the pass.
            if (now - found->second < remembered_for || found->second > now)
                return {};
        }
    }

    auto shared = TRY(client(app, TimeoutKey(5s)));
    auto request = Request::head(origin);
    request.timeout = 3s;
    // Any answer passes: the verifier accepted the connection before a single byte of it.
    TRY(shared.send(request));

    std::lock_guard lock(passed.lock);
    passed.origins.insert_or_assign(origin, clock.steady_now());
    return {};
}

void forget_passed_origins()
{
    auto& passed = passed_origins();
    std::lock_guard lock(passed.lock);
    passed.origins.clear();
}

void check_web_ui_pin(AppHandle app, std::string base_url, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        if (auto checked = check_pin(app, base_url); !checked) {
            logs::log_throttled(pin_check_site, std::source_location::current(),
                fmt::format("Checking the pin of the NextJS host failed: {}", error_text(checked.error())));
        }
        std::unique_lock lock(mutex);
        wake.wait_for(lock, stop, check_interval, [] { return false; });
    }
}

Result<NamedThread> start_pin_check(AppHandle app, std::string base_url)
{
    return NamedThread::start(
        "pin check", [app = std::move(app), base_url = std::move(base_url)](std::stop_token stop) {
            check_web_ui_pin(app, base_url, std::move(stop));
        });
}

} // namespace larkspire::http
