#include "proxy/lookup.h"

#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

// g++ 12 warns falsely that a coroutine frame is freed by a mismatched operator delete (GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "canned_proxy.h"
#include "proxy/proxy_settings.h"
#include "proxy/state.h"
#include "proxy_fixture.h"

namespace larkspire::proxy::test {
namespace {

using namespace std::chrono_literals;

boost::asio::awaitable<void> deliver(boost::asio::awaitable<LookupResult> task, std::promise<LookupResult>* promise)
{
    promise->set_value(co_await std::move(task));
}

// A gate that the probe waits at until the test opens it.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
    std::atomic<int> arrived { 0 };
    void open() { opened.set_value(); }
};

class Lookup : public ProxyTest {
protected:
    Lookup()
    {
        start_runtime();
        wired().now
            = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock_seconds.load())); };
    }

    LookupResult run(LookupReason reason) { return get(start(reason)); }
    std::future<LookupResult> start(LookupReason reason)
    {
        auto promise = std::make_unique<std::promise<LookupResult>>();
        auto future = promise->get_future();
        runtime->spawn(deliver(lookup(app, reason), promise.get()));
        promises.push_back(std::move(promise));
        return future;
    }
    std::future<LookupResult> start_with_time_limit()
    {
        auto promise = std::make_unique<std::promise<LookupResult>>();
        auto future = promise->get_future();
        runtime->spawn(deliver(lookup_with_time_limit(app), promise.get()));
        promises.push_back(std::move(promise));
        return future;
    }
    static LookupResult get(std::future<LookupResult> future)
    {
        EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
        return future.get();
    }
    std::uint64_t sequence()
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        return state.lookup_sequence;
    }
    std::optional<std::string> detected()
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        return state.detected ? std::optional(state.detected->text) : std::nullopt;
    }
    void set_detected(std::string url)
    {
        auto& state = proxy_state(app);
        std::lock_guard lock(state.lock);
        state.detected = parse_url(url);
    }
    void use_pac(std::string answer)
    {
        scripts["http://pac.test/p.pac"]
            = fmt::format(R"(function FindProxyForURL(url, host) {{ return "{}"; }})", answer);
        system.set_automatic(platform::AutomaticProxyConfiguration { .pac_url = "http://pac.test/p.pac" });
    }
    // Holds every probe at the gate.
    void hold_probes(Gate& gate)
    {
        probe = [this, &gate](std::optional<std::string> const&) -> Result<> {
            ++gate.arrived;
            gate.wait.wait();
            return failure("reach the backend", "Couldn't connect to server");
        };
    }
    std::vector<std::string> summaries()
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.starts_with("Proxy lookup "))
                found.push_back(std::regex_replace(message, std::regex(R"(, \d+\.\d s\.)"), ", T s."));
        }
        return found;
    }

    std::atomic<std::int64_t> clock_seconds { 1000 };
    std::vector<std::unique_ptr<std::promise<LookupResult>>> promises;
};

TEST_F(Lookup, BackgroundLookupsBackOffUntilTheConnectionCameUp)
{
    struct Step {
        std::int64_t at;
        bool runs;
    };
    // The pauses after the 1st to 6th lookup: 60, 120, 240, 480, 900, 900 s.
    for (auto const& step :
        std::vector<Step> { { 0, true }, { 59, false }, { 60, true }, { 179, false }, { 180, true }, { 419, false },
            { 420, true }, { 900, true }, { 1799, false }, { 1800, true }, { 2699, false }, { 2700, true } }) {
        SCOPED_TRACE(step.at);
        clock_seconds = 1000 + step.at;
        auto const before = sequence();
        EXPECT_EQ(run(LookupReason::AfterFailedConnection), LookupResult::Nothing);
        EXPECT_EQ(sequence() != before, step.runs);
        if (step.at == 60) {
            // One for the user in between runs and doesn't count.
            EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Nothing);
            EXPECT_EQ(sequence(), before + 2);
        }
    }
    // A clock that reads earlier than the last lookup holds it back too.
    clock_seconds = 0;
    auto const before = sequence();
    (void)run(LookupReason::AfterFailedConnection);
    EXPECT_EQ(sequence(), before);
    forget_last_lookup(app);
    (void)run(LookupReason::AfterFailedConnection);
    EXPECT_EQ(sequence(), before + 1);
}

TEST_F(Lookup, SkipsInCloudModeAndWhileConnected)
{
    cloud = true;
    connected = true;
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Nothing);
    cloud = false;
    EXPECT_EQ(run(LookupReason::AfterFailedConnection), LookupResult::Nothing);
    EXPECT_EQ(sequence(), 0u);
    EXPECT_EQ(messages(),
        (std::vector<std::string> { "No proxy lookup: a cloud computer has no proxy",
            "No proxy lookup: the app is connected to the backend" }));
}

TEST_F(Lookup, ASecondLookupForTheUserTakesTheFirstOnesResult)
{
    use_pac("PROXY a:1");
    Gate gate;
    hold_probes(gate);
    auto first = start(LookupReason::ForUser);
    while (gate.arrived == 0)
        std::this_thread::sleep_for(1ms);
    auto second = start(LookupReason::ForUser);
    auto background = run(LookupReason::AfterFailedConnection);
    EXPECT_EQ(background, LookupResult::Nothing);
    gate.open();
    auto const result = get(std::move(first));
    EXPECT_EQ(get(std::move(second)), result);
    // The first tested a:1 and then the backend without a proxy; the second tested nothing.
    EXPECT_EQ(gate.arrived, 2);
    EXPECT_EQ(std::ranges::count(messages(), "No proxy lookup: another one runs"), 1);
}

TEST_F(Lookup, TheFirstCandidateThatAnswersBecomesTheDetectedProxy)
{
    use_pac("PROXY a:1; PROXY b:2; PROXY c:3; DIRECT");
    answer("http://b:2/", {});
    answer("http://c:3/", {});
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Changed);
    EXPECT_EQ(detected(), std::optional<std::string>("http://b:2/"));
    EXPECT_EQ(store().value(settings::keys::detected_proxy), nlohmann::ordered_json("http://b:2/"));
    EXPECT_EQ(summaries(),
        std::vector<std::string> { "Proxy lookup for the user, T s. Automatic detection is off, the PAC script is on "
                                   "pac.test. Proxies: a:1 fails (Failed to reach the backend: Couldn't connect to "
                                   "server); b:2 answers; c:3 answers. Detected proxy: b:2. The backend answers" });
    auto const actions = calls.list();
    std::vector<std::string> tail(actions.end() - 4, actions.end());
    EXPECT_EQ(tail, (std::vector<std::string> { "rebuild_clients", "reconnect", "retry", "connection_changed" }));
    // The same finding again: Reachable, and the same summary at debug level.
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Reachable);
    EXPECT_EQ(summaries().size(), 2u);
    EXPECT_EQ(lines().back().at("level"), "DEBUG");
}

TEST_F(Lookup, OnlyTheFirstFiveCandidatesAreTested)
{
    use_pac("PROXY a:1; PROXY b:1; PROXY c:1; PROXY d:1; PROXY e:1; PROXY f:1; PROXY g:1");
    set_detected("http://z:1");
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Changed);
    EXPECT_FALSE(detected());
    std::lock_guard lock(calls.mutex);
    EXPECT_EQ(calls.probes.size(), 5u);
}

TEST_F(Lookup, ADetectedProxyAmongFailingCandidatesGoesWhenTheBackendAnswersDirectly)
{
    use_pac("PROXY a:1; PROXY b:1; PROXY z:1");
    set_detected("http://z:1");
    answer("", {});
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Changed);
    EXPECT_FALSE(detected());
    ASSERT_EQ(summaries().size(), 1u);
    EXPECT_TRUE(summaries()[0].ends_with("Detected proxy: none, the backend answers without the one in use. The "
                                         "backend answers"))
        << summaries()[0];
}

TEST_F(Lookup, ADirectAnswerRemovesTheDetectedProxy)
{
    use_pac("DIRECT");
    set_detected("http://old:1");
    ASSERT_TRUE(store().put(settings::keys::detected_proxy, "http://old:1/"));
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Changed);
    EXPECT_EQ(store().value(settings::keys::detected_proxy), nlohmann::ordered_json(nullptr));
    EXPECT_EQ(summaries(),
        std::vector<std::string> {
            "Proxy lookup for the user, T s. Automatic detection is off, the PAC script is on pac.test. The backend "
            "needs no proxy" });
    EXPECT_EQ(calls.count("reconnect"), 1u);
    EXPECT_EQ(calls.count("rebuild_clients"), 1u);
}

TEST_F(Lookup, AFailedConfigurationKeepsAWorkingDetectedProxy)
{
    system.set_automatic(platform::AutomaticProxyConfiguration { .auto_detect = true });
    set_detected("http://old:1");
    answer("http://old:1/", {});
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Reachable);
    EXPECT_EQ(summaries(),
        std::vector<std::string> { "Proxy lookup for the user, T s. Automatic detection is on, no PAC script is set. "
                                   "The lookup failed, no automatic configuration found (12180): the detected proxy "
                                   "still works and stays. The backend answers" });
}

TEST_F(Lookup, ASaveDuringTheLookupDropsItsFinding)
{
    use_pac("PROXY a:1");
    Gate gate;
    hold_probes(gate);
    auto pending = start(LookupReason::ForUser);
    while (gate.arrived == 0)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(settings::save_proxy_settings(
        app, { .is_manual = false, .host = "", .port = "", .is_auth_enabled = false, .username = "" }));
    gate.open();
    EXPECT_EQ(get(std::move(pending)), LookupResult::Nothing);
    EXPECT_TRUE(summaries().empty());
    EXPECT_EQ(sequence(), 1u);
}

TEST_F(Lookup, AWaitingUserGetsNothingAfterTheLimitAndTheFindingStillCounts)
{
    wired().lookup_time_limit = 1s;
    use_pac("PROXY a:1");
    Gate gate;
    probe = [&gate](std::optional<std::string> const& proxy) -> Result<> {
        ++gate.arrived;
        gate.wait.wait();
        if (proxy == "http://a:1/")
            return {};
        return failure("reach the backend", "Couldn't connect to server");
    };
    EXPECT_EQ(get(start_with_time_limit()), LookupResult::Nothing);
    EXPECT_EQ(messages().back(), "The proxy lookup takes longer than 1 s, the user doesn't wait for it");
    gate.open();
    for (auto const deadline = std::chrono::steady_clock::now() + 10s;
         !detected() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(detected(), std::optional<std::string>("http://a:1/"));
}

TEST_F(Lookup, AManualProxyThatAsksForALoginIsTheStatus)
{
    larkspire::test::CannedProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    auto const port = parse_url(proxy.url())->port.value_or(0);
    ASSERT_TRUE(settings::save_proxy_settings(app,
        { .is_manual = true,
            .host = "127.0.0.1",
            .port = std::to_string(port),
            .is_auth_enabled = false,
            .username = "" }));
    set_detected("http://kept:1");
    EXPECT_EQ(run(LookupReason::ForUser), LookupResult::Nothing);
    EXPECT_EQ(detected(), std::optional<std::string>("http://kept:1/"));
    EXPECT_EQ(summaries(),
        std::vector<std::string> {
            fmt::format("Proxy lookup for the user, T s. Manual proxy 127.0.0.1:{} asks for a login", port) });
    auto& state = proxy_state(app);
    std::lock_guard lock(state.lock);
    ASSERT_TRUE(state.status);
    EXPECT_TRUE(state.status->needs_login);
    EXPECT_TRUE(state.status->is_manual);
    EXPECT_FALSE(state.status->has_login);
}

TEST(ChooseDetected, PrefersTheFirstAnswerThenKeepsTheOldOneAmongTheCandidates)
{
    std::vector<Url> const candidates { *parse_url("http://a:1"), *parse_url("http://b:1"), *parse_url("http://c:1") };
    EXPECT_EQ(choose_detected(candidates, { false, true, true }, std::nullopt), candidates[1]);
    EXPECT_EQ(choose_detected(candidates, { false, false, false }, candidates[2]), candidates[2]);
    EXPECT_FALSE(choose_detected(candidates, { false, false, false }, parse_url("http://z:1")));
    EXPECT_FALSE(choose_detected({}, {}, parse_url("http://z:1")));
}

} // namespace
} // namespace larkspire::proxy::test
