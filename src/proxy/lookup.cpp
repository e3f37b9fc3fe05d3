#include "proxy/lookup.h"

// g++ 12 warns falsely that a coroutine frame is freed by a mismatched operator delete (Asio's frame allocator
// declares both, and inlining sees only one of them; GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <source_location>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime.h"
#include "logs/log.h"
#include "logs/throttle_sites.h"
#include "proxy/client_proxy.h"
#include "proxy/proxy_settings.h"
#include "proxy/reachability.h"
#include "proxy/services.h"
#include "proxy/state.h"

namespace larkspire::proxy {

namespace {

using namespace std::chrono_literals;
using Timer = boost::asio::steady_timer;

constexpr std::size_t max_candidates = 5;

// The one permit of a running lookup; waiters are served in the order they came.
struct LookupPermit {
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor executor)
            : timer(std::move(executor))
        {
        }
        Timer timer;
        bool granted = false; // Guarded by the permit's lock.
    };
    std::mutex lock;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;
};

LookupPermit& permit(AppHandle const& app)
{
    return managed<LookupPermit>(app);
}

bool try_acquire(LookupPermit& permit)
{
    std::lock_guard lock(permit.lock);
    return !std::exchange(permit.held, true);
}

boost::asio::awaitable<void> acquire(LookupPermit& permit)
{
    auto waiter = std::make_shared<LookupPermit::Waiter>(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(permit.lock);
        if (!std::exchange(permit.held, true))
            co_return;
        permit.waiters.push_back(waiter);
    }
    while (true) {
        // The release cancels the timer; the slice bounds a wake-up that came before the wait began.
        waiter->timer.expires_after(1s);
        try {
            co_await waiter->timer.async_wait(boost::asio::use_awaitable);
        } catch (boost::system::system_error const&) {
        }
        std::lock_guard lock(permit.lock);
        if (waiter->granted)
            co_return;
    }
}

void release(LookupPermit& permit)
{
    std::lock_guard lock(permit.lock);
    if (permit.waiters.empty()) {
        permit.held = false;
        return;
    }
    auto next = std::move(permit.waiters.front());
    permit.waiters.pop_front();
    next->granted = true;
    boost::asio::post(next->timer.get_executor(), [next] { next->timer.cancel(); });
}

void log_skip(std::string_view text)
{
    logs::log_throttled(
        logs::sites::proxy_lookup, std::source_location::current(), fmt::format("No proxy lookup: {}", text));
}

std::string_view reason_text(LookupReason reason)
{
    return reason == LookupReason::ForUser ? "for the user" : "after a failed connection";
}

// A constructor of its own: a co_await's aggregate result is destroyed twice by g++ 12 (base/runtime.h).
struct Finding {
    Finding() { }
    std::string description;
    std::optional<Url> detected;
    std::optional<Status> status;
    bool answered = false;
};

std::string error_description(std::uint32_t code)
{
    switch (code) {
    case auto_proxy_errors::script_not_loaded:
        return "the PAC script can't be downloaded";
    case auto_proxy_errors::detection_failed:
        return "no automatic configuration found";
    case auto_proxy_errors::script_failed:
        return "the PAC script fails";
    default:
        return "an error of the automatic configuration";
    }
}

std::string configuration_description(AutoProxyAnswer const& answer)
{
    std::string script;
    if (!answer.pac_url) {
        script = "no PAC script is set";
    } else if (auto url = parse_url(*answer.pac_url); !url || url->host.empty()) {
        script = "the PAC script is a file";
    } else {
        script = fmt::format("the PAC script is on {}", url->host);
    }
    return fmt::format("Automatic detection is {}, {}", answer.auto_detect ? "on" : "off", script);
}

template <typename Work> boost::asio::awaitable<std::invoke_result_t<Work&>> blocking(AppHandle const& app, Work work)
{
    co_return co_await services(app)->runtime.load()->run_blocking(std::move(work));
}

boost::asio::awaitable<bool> without_detected(AppHandle const& app)
{
    auto job = [app] { return test_without_detected_proxy(app); };
    co_return co_await blocking(app, std::move(job));
}

boost::asio::awaitable<Finding> manual_branch(AppHandle const& app)
{
    Finding finding;
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        finding.detected = state.detected;
    }
    std::optional<settings::ManualProxy> manual;
    try {
        auto job = [app] { return std::optional(settings::load_manual_proxy(app)); };
        manual = co_await blocking(app, std::move(job));
    } catch (std::exception const&) {
    }
    if (!manual || !manual->url || !manual->with_login) {
        finding.description = "The manual proxy has no valid address";
        co_return finding;
    }
    auto job
        = [app, proxy = *manual->with_login, login = manual->login] { return test_through_proxy(app, proxy, login); };
    auto const outcome = co_await blocking(app, std::move(job));
    finding.description = fmt::format("Manual proxy {} {}", host_and_port(*manual->url), outcome_text(outcome));
    finding.answered = std::holds_alternative<Answers>(outcome);
    if (!finding.answered)
        finding.status = Status { .url = *manual->url,
            .needs_login = std::holds_alternative<AsksForLogin>(outcome),
            .is_manual = true,
            .has_login = manual->login.has_value() };
    co_return finding;
}

std::vector<ProxyTestOutcome> test_all(AppHandle const& app, std::vector<Url> const& candidates)
{
    std::vector<ProxyTestOutcome> outcomes(candidates.size());
    {
        std::vector<std::jthread> tests;
        for (std::size_t index = 0; index < candidates.size(); ++index)
            tests.emplace_back(
                [&, index] { outcomes[index] = test_through_proxy(app, candidates[index], std::nullopt); });
    }
    return outcomes;
}

boost::asio::awaitable<Finding> automatic_branch(AppHandle const& app)
{
    Finding finding;
    std::optional<Url> old;
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        old = state.detected;
    }
    std::optional<AutoProxyAnswer> answer;
    try {
        auto job = [app] { return std::optional(winhttp_auto_proxy(app)); };
        answer = co_await blocking(app, std::move(job));
    } catch (std::exception const&) {
    }
    if (!answer || std::holds_alternative<NoAutoConfiguration>(answer->answer)) {
        if (!old)
            finding.answered = co_await without_detected(app);
        finding.description = "The system has no automatic configuration: no detected proxy";
        co_return finding;
    }
    auto const configuration = configuration_description(*answer);
    if (auto const* error = std::get_if<AutoProxyError>(&answer->answer)) {
        std::string outcome;
        if (old) {
            auto job = [app, proxy = old->text] { return services(app)->neighbours.probe_backend(proxy).has_value(); };
            if (co_await blocking(app, std::move(job))) {
                finding.detected = old;
                finding.answered = true;
                outcome = "the detected proxy still works and stays";
            } else if (co_await without_detected(app)) {
                finding.answered = true;
                outcome = "the backend answers without the detected proxy, which is removed";
            } else {
                finding.detected = old;
                outcome = "the backend doesn't answer with or without the detected proxy, which stays";
            }
        } else {
            finding.answered = co_await without_detected(app);
            outcome = "no detected proxy";
        }
        finding.description = fmt::format(
            "{}. The lookup failed, {} ({}): {}", configuration, error_description(error->code), error->code, outcome);
        co_return finding;
    }
    auto const& list = std::get<ProxyText>(answer->answer).list;
    if (!list) {
        if (!old)
            finding.answered = co_await without_detected(app);
        finding.description = fmt::format("{}. The backend needs no proxy", configuration);
        co_return finding;
    }
    auto candidates = proxy_for_scheme(*list, "https");
    if (candidates.size() > max_candidates)
        candidates.resize(max_candidates);
    auto job = [app, candidates] { return test_all(app, candidates); };
    auto const outcomes = co_await blocking(app, std::move(job));
    std::vector<bool> answered;
    for (auto const& outcome : outcomes)
        answered.push_back(std::holds_alternative<Answers>(outcome));
    bool const some_answered = std::ranges::find(answered, true) != answered.end();
    finding.detected = choose_detected(candidates, answered, old);
    bool works_without = false;
    bool tested_without = false;
    if (!some_answered && finding.detected) {
        tested_without = true;
        works_without = co_await without_detected(app);
        if (works_without)
            finding.detected.reset();
    }
    if (some_answered)
        finding.answered = true;
    else if (tested_without)
        finding.answered = works_without;
    else if (!old)
        finding.answered = co_await without_detected(app);
    if (!candidates.empty() && !some_answered && !works_without)
        finding.status = Status { .url = candidates.front(),
            .needs_login = std::holds_alternative<AsksForLogin>(outcomes.front()),
            .is_manual = false,
            .has_login = false };
    std::string proxies;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (index != 0)
            proxies += "; ";
        proxies += fmt::format("{} {}", host_and_port(candidates[index]), outcome_text(outcomes[index]));
    }
    if (candidates.empty())
        proxies = fmt::format("none for HTTPS in \"{}\"", *list);
    std::string detected_part = "none";
    if (works_without)
        detected_part = "none, the backend answers without the one in use";
    else if (finding.detected)
        detected_part = host_and_port(*finding.detected);
    finding.description = fmt::format("{}. Proxies: {}. Detected proxy: {}", configuration, proxies, detected_part);
    co_return finding;
}

struct Released {
    LookupPermit& permit;
    ~Released() { release(permit); }
};

void act_on(AppHandle const& app, LookupResult result, std::optional<Url> const& detected)
{
    auto& neighbours = services(app)->neighbours;
    if (result == LookupResult::Changed) {
        settings::save_detected_proxy(app, detected);
        apply(app);
        neighbours.rebuild_clients();
        neighbours.reconnect(app);
    }
    neighbours.retry_after_connection_change(app);
    neighbours.send_connection_changed(app);
}

boost::asio::awaitable<void> run_lookup(AppHandle app, LookupReason reason)
{
    (void)co_await lookup(app, reason);
}

struct Waiting {
    std::mutex lock;
    std::optional<LookupResult> result; // Guarded by lock.
};

boost::asio::awaitable<void> run_for_waiter(
    AppHandle app, std::shared_ptr<Waiting> waiting, std::shared_ptr<Timer> timer)
{
    LookupResult result = LookupResult::Nothing;
    try {
        result = co_await lookup(app, LookupReason::ForUser);
    } catch (std::exception const&) {
    }
    {
        std::lock_guard lock(waiting->lock);
        waiting->result = result;
    }
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

} // namespace

std::optional<Url> choose_detected(
    std::vector<Url> const& candidates, std::vector<bool> const& answered, std::optional<Url> const& old_detected)
{
    for (std::size_t index = 0; index < candidates.size() && index < answered.size(); ++index) {
        if (answered[index])
            return candidates[index];
    }
    if (old_detected && std::ranges::find(candidates, *old_detected) != candidates.end())
        return old_detected;
    return std::nullopt;
}

boost::asio::awaitable<LookupResult> lookup(AppHandle app, LookupReason reason)
{
    auto* wired = services(app);
    if (wired == nullptr || wired->runtime.load() == nullptr)
        co_return LookupResult::Nothing;
    auto& state = proxy_state(app);
    bool backing_off = false;
    {
        std::lock_guard lock(state.lock);
        if (reason == LookupReason::AfterFailedConnection && state.last_background_lookup) {
            auto const n = state.background_lookups;
            auto const k = n == 0 ? 0 : std::min<std::uint32_t>(n - 1, 10);
            auto const pause = std::min<std::int64_t>(60LL << k, 900);
            auto const now = wired->now();
            auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *state.last_background_lookup);
            backing_off = now < *state.last_background_lookup || elapsed.count() < pause;
        }
    }
    if (wired->neighbours.cloud_mode()) {
        log_skip("a cloud computer has no proxy");
        co_return LookupResult::Nothing;
    }
    if (wired->neighbours.is_connected(app)) {
        log_skip("the app is connected to the backend");
        co_return LookupResult::Nothing;
    }
    if (backing_off) {
        log_skip("the last one was too short ago");
        co_return LookupResult::Nothing;
    }
    std::uint64_t sequence = 0;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.lock);
        sequence = state.lookup_sequence;
        generation = state.settings_generation;
    }
    auto& the_permit = permit(app);
    if (reason == LookupReason::ForUser) {
        co_await acquire(the_permit);
    } else if (!try_acquire(the_permit)) {
        log_skip("another one runs");
        co_return LookupResult::Nothing;
    }
    Released released { the_permit };
    {
        std::lock_guard lock(state.lock);
        if (state.lookup_sequence != sequence)
            co_return state.last_result;
        if (reason == LookupReason::AfterFailedConnection) {
            state.last_background_lookup = wired->now();
            advance(state.background_lookups);
        }
    }
    auto const start = std::chrono::steady_clock::now();
    bool manual = false;
    {
        auto job = [app] { return settings::read_stored_proxy(app); };
        auto const stored = co_await blocking(app, std::move(job));
        manual = stored && stored->is_manual;
    }
    Finding finding;
    if (manual)
        finding = co_await manual_branch(app);
    else
        finding = co_await automatic_branch(app);

    LookupResult result = LookupResult::Nothing;
    {
        std::unique_lock lock(state.lock);
        advance(state.lookup_sequence);
        state.last_result = LookupResult::Nothing;
        if (state.settings_generation != generation || wired->neighbours.is_connected(app))
            co_return LookupResult::Nothing;
        bool const unchanged = state.detected == finding.detected;
        state.detected = finding.detected;
        state.status = finding.status;
        // No ?: with class values in a coroutine: g++ 12 destroys such temporaries twice.
        auto description = finding.description;
        if (finding.answered)
            description += ". The backend answers";
        auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto const line = fmt::format("Proxy lookup {}, {:.1f} s. {}", reason_text(reason), seconds, description);
        if (state.last_summary == description)
            LOG_DEBUG(log_target, "{}", line);
        else
            LOG_INFO(log_target, "{}", line);
        state.last_summary = std::move(description);
        result = !unchanged    ? LookupResult::Changed
            : finding.answered ? LookupResult::Reachable
                               : LookupResult::Nothing;
        state.last_result = result;
    }
    if (result != LookupResult::Nothing) {
        auto job = [app, result, detected = finding.detected] { act_on(app, result, detected); };
        co_await blocking(app, std::move(job));
    }
    co_return result;
}

boost::asio::awaitable<LookupResult> lookup_with_time_limit(AppHandle const& app)
{
    auto* wired = services(app);
    if (wired == nullptr || wired->runtime.load() == nullptr)
        co_return LookupResult::Nothing;
    auto const limit = wired->lookup_time_limit;
    auto waiting = std::make_shared<Waiting>();
    auto timer = std::make_shared<Timer>(co_await boost::asio::this_coro::executor);
    wired->runtime.load()->spawn(run_for_waiter(app, waiting, timer));
    auto const deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        {
            std::lock_guard lock(waiting->lock);
            if (waiting->result)
                co_return *waiting->result;
        }
        auto const left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s)
            break;
        timer->expires_after(std::min<std::chrono::steady_clock::duration>(left, 1s));
        try {
            co_await timer->async_wait(boost::asio::use_awaitable);
        } catch (boost::system::system_error const&) {
        }
    }
    LOG_WARNING(log_target, "The proxy lookup takes longer than {} s, the user doesn't wait for it",
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    co_return LookupResult::Nothing;
}

void spawn_lookup(AppHandle const& app, LookupReason reason)
{
    auto* wired = services(app);
    auto* runtime = wired == nullptr ? nullptr : wired->runtime.load();
    if (runtime == nullptr) {
        LOG_DEBUG(log_target, "No proxy lookup: the proxy code isn't wired");
        return;
    }
    runtime->spawn(run_lookup(app, reason));
}

} // namespace larkspire::proxy
