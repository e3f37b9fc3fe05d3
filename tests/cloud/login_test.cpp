// The cloud sign-in against the test backend, whose metadata stand-in gives the signed identity document: the
// attempts, their back-off and the 408 wait on a manual clock, the answers it accepts, and what success does.
#include "cloud/login.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "http/backend_test_fixture.h"
#include "http/clients.h"
#include "support/manual_sleeper.h"

namespace larkspire::cloud {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class CloudLoginTest : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        auto runtime = Runtime::start();
        ASSERT_TRUE(runtime) << runtime.error().message;
        m_runtime = std::move(*runtime);
        m_sleeper.jump_sleeps_up_to(1h);
    }
    void TearDown() override { m_runtime->stop(); }

    LoginServices services(std::string metadata_url)
    {
        return LoginServices {
            .runtime = *m_runtime,
            .steps = {
                .replace_token
                = [this](std::string token,
                      std::int64_t expires) { m_steps.push_back(fmt::format("token {} {}", token, expires)); },
                .update_menu = [this] { m_steps.push_back("menu"); },
                .reconnect = [this] { m_steps.push_back("reconnect"); },
                .request_log_upload = [this] { m_steps.push_back("log upload"); },
            },
            .backend_client = [this]() -> Result<http::Client> {
                auto builder = TRY(http::build_client(app));
                return builder.timeout(backend_timeout).build();
            },
            .backend_url = backend->origin(),
            .metadata_url = std::move(metadata_url),
            .clock = m_clock,
            .sleeper = m_sleeper,
        };
    }

    // Runs the sign-in to its end; gives the token's lifetime.
    std::optional<std::int64_t> run(LoginServices const& wired, std::chrono::seconds wait = 30s)
    {
        auto done = std::make_shared<std::promise<std::int64_t>>();
        auto result = done->get_future();
        m_runtime->spawn([](LoginServices const& wired,
                             std::shared_ptr<std::promise<std::int64_t>> done) -> boost::asio::awaitable<void> {
            done->set_value(co_await login(wired));
        }(wired, done));
        if (result.wait_for(wait) != std::future_status::ready)
            return std::nullopt;
        return result.get();
    }

    std::vector<json> token_requests() const
    {
        auto found = backend->requests("method=POST&path=/api/v1/computerapp/cloud/token");
        EXPECT_TRUE(found) << found.error().message;
        return found ? *found : std::vector<json> {};
    }
    json cloud_state() const
    {
        auto state = backend->control("GET", "/cloud");
        EXPECT_TRUE(state) << state.error().message;
        return state ? *state : json {};
    }
    std::vector<std::chrono::seconds> sleeps() const
    {
        std::vector<std::chrono::seconds> asked;
        for (auto duration : m_sleeper.asked())
            asked.push_back(std::chrono::duration_cast<std::chrono::seconds>(duration));
        return asked;
    }
    std::int64_t now_seconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count();
    }

    std::unique_ptr<Runtime> m_runtime;
    test::ManualSleeper m_sleeper { m_clock };
    std::vector<std::string> m_steps; // Only the sign-in's task adds, before run() returns.
};

// A proxy for plain HTTP in the environment, where libcurl would find it.
struct EnvironmentProxy {
    EnvironmentProxy() { ::setenv("http_proxy", "http://127.0.0.1:1", 1); }
    ~EnvironmentProxy() { ::unsetenv("http_proxy"); }
};

TEST_F(CloudLoginTest, SignsInWithTheDocumentAndSignatureAndTakesTheSuccessStepsInOrder)
{
    EnvironmentProxy const unusable_proxy; // The metadata service is never asked through a proxy.
    auto const started = now_seconds();
    auto const lifetime = run(services(backend->metadata_url()));
    ASSERT_EQ(lifetime, 3600);

    auto const state = cloud_state();
    auto const requests = token_requests();
    ASSERT_EQ(requests.size(), 1u);
    // Byte for byte as the metadata service gave them, with a trace and without a login.
    auto const body = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(body, (json { { "document", state["document"] }, { "signature", state["signature"] } }));
    EXPECT_TRUE(requests[0]["headers"].contains("traceparent"));
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
    EXPECT_EQ(requests[0]["status"], 200);

    auto const& metadata = state["metadataRequests"];
    ASSERT_EQ(metadata.size(), 3u);
    EXPECT_EQ(metadata[0]["method"], "PUT");
    EXPECT_EQ(metadata[0]["path"], "/latest/api/token");
    EXPECT_EQ(metadata[0]["headers"]["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
    EXPECT_EQ(metadata[1]["path"], "/latest/dynamic/instance-identity/document");
    EXPECT_EQ(metadata[2]["path"], "/latest/dynamic/instance-identity/signature");

    auto const token = state["issued"][0]["accessToken"].get<std::string>();
    EXPECT_EQ(m_steps,
        (std::vector<std::string> {
            fmt::format("token {} {}", token, started + 3600), "menu", "reconnect", "log upload" }));
    EXPECT_TRUE(logged("Starting cloud login..."));
    EXPECT_TRUE(logged("Cloud login successful. Token expires in 3600 seconds"));
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(CloudLoginTest, AnUnassignedInstanceIsAskedAgainAfterAShortWaitWithoutAFailedAttempt)
{
    ASSERT_TRUE(backend->script(json {
        { "method", "POST" }, { "path", "/api/v1/computerapp/cloud/token" }, { "status", 408 }, { "count", 5 } }));
    ASSERT_EQ(run(services(backend->metadata_url())), 3600);
    EXPECT_EQ(token_requests().size(), 6u);
    EXPECT_EQ(sleeps(), std::vector<std::chrono::seconds>(5, 1s));
    EXPECT_FALSE(logged_starting("Cloud login attempt"));
    EXPECT_TRUE(logged("Cloud instance not yet assigned, waiting again"));
    EXPECT_EQ(m_steps.size(), 4u);
}

TEST_F(CloudLoginTest, FailedAttemptsBackOffAndCountFromOne)
{
    // The first five attempts fail in different ways: refused, and answers that are not a cloud token.
    std::vector<json> answers {
        { { "status", 401 }, { "json", { { "error", "unauthorized" } } } },
        { { "status", 200 }, { "json", { { "accessToken", "a" }, { "expiresIn", "3600" } } } },
        { { "status", 200 }, { "json", { { "accessToken", "a" }, { "expiresIn", 3600.5 } } } },
        { { "status", 200 }, { "body", R"({"accessToken":"a","accessToken":"b","expiresIn":1})" } },
        { { "status", 503 } },
    };
    for (auto& answer : answers) {
        answer["method"] = "POST";
        answer["path"] = "/api/v1/computerapp/cloud/token";
    }
    ASSERT_TRUE(backend->script(answers));
    ASSERT_EQ(run(services(backend->metadata_url())), 3600);
    EXPECT_EQ(sleeps(), (std::vector<std::chrono::seconds> { 2s, 4s, 8s, 15s, 15s }));
    EXPECT_TRUE(logged_starting("Cloud login attempt 1 failed: HTTP status client error (401 Unauthorized)"));
    EXPECT_TRUE(logged_starting("POST computerapp/cloud/token returned 401 Unauthorized"));
    EXPECT_TRUE(logged_starting("Cloud login attempt 2 failed: Failed to read the cloud token: invalid type: string"));
    EXPECT_TRUE(
        logged_starting("Cloud login attempt 3 failed: Failed to read the cloud token: invalid type: floating"));
    EXPECT_TRUE(logged("Cloud login attempt 4 failed: Failed to read the cloud token: duplicate field `accessToken`"));
    EXPECT_TRUE(logged_starting("Cloud login attempt 5 failed: HTTP status server error (503 Service Unavailable)"));
    EXPECT_FALSE(logged_starting("Cloud login attempt 6"));
    EXPECT_EQ(m_steps.size(), 4u);
}

TEST_F(CloudLoginTest, AnUnreachableMetadataServiceFailsEachAttemptWithoutReachingTheBackend)
{
    // A port that nobody listens on.
    auto wired = services("http://127.0.0.1:1");
    EXPECT_EQ(run(wired, 3s), std::nullopt);
    m_runtime->stop(); // The attempts go on until then, and borrow `wired`.
    EXPECT_TRUE(logged_starting("Cloud login attempt 1 failed: error sending request"));
    EXPECT_TRUE(logged_starting("Cloud login attempt 3 failed"));
    auto const asked = sleeps();
    ASSERT_GE(asked.size(), 4u);
    EXPECT_EQ(std::vector(asked.begin(), asked.begin() + 4), (std::vector<std::chrono::seconds> { 2s, 4s, 8s, 15s }));
    EXPECT_TRUE(token_requests().empty());
    EXPECT_TRUE(m_steps.empty());
}

TEST_F(CloudLoginTest, AnExpiryBeyondTheRangeStaysAtItsEnd)
{
    ASSERT_TRUE(backend->script(json { { "method", "POST" }, { "path", "/api/v1/computerapp/cloud/token" },
        { "status", 200 }, { "body", R"({"accessToken":"tok","expiresIn":9223372036854775807})" } }));
    ASSERT_EQ(run(services(backend->metadata_url())), std::numeric_limits<std::int64_t>::max());
    ASSERT_FALSE(m_steps.empty());
    EXPECT_EQ(m_steps[0], "token tok 9223372036854775807");
}

TEST_F(CloudLoginTest, SignsInAgainBeforeTheTokenExpires)
{
    ASSERT_TRUE(backend->control("POST", "/config", json { { "tokenExpiresIn", 600 } }));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> tokens; // Guarded by `mutex`.
    int first_told = 0;              // Guarded by `mutex`.
    auto wired = services(backend->metadata_url());
    wired.steps.replace_token = [&](std::string token, std::int64_t) {
        std::lock_guard lock(mutex);
        tokens.push_back(std::move(token));
        changed.notify_all();
    };
    wired.steps.update_menu = wired.steps.reconnect = wired.steps.request_log_upload = [] {};
    m_runtime->spawn(stay_signed_in(wired, [&] {
        std::lock_guard lock(mutex);
        ++first_told;
        changed.notify_all();
    }));
    bool renewed = false;
    {
        std::unique_lock lock(mutex);
        renewed = changed.wait_for(lock, 30s, [&] { return tokens.size() >= 2; });
    }
    m_runtime->stop(); // The sign-ins go on until then, and borrow `wired` and the locals.
    ASSERT_TRUE(renewed);
    EXPECT_EQ(first_told, 1);
    EXPECT_NE(tokens[0], tokens[1]);
    // Five minutes before the end of a 600 s token.
    auto const asked = sleeps();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], 300s);
    EXPECT_TRUE(logged("Cloud login again in 300 seconds, before the token expires"));
}

TEST(CloudLoginDelays, BackOffAndRenewalBeforeTheTokenExpires)
{
    for (auto [attempt, delay] : std::vector<std::pair<int, std::chrono::seconds>> {
             { 1, 2s }, { 2, 4s }, { 3, 8s }, { 4, 15s }, { 40, 15s }, { 100, 15s } }) {
        EXPECT_EQ(retry_delay(attempt), delay) << attempt;
    }
    // Five minutes before the end, half the lifetime when that is later, never sooner than 15 s.
    for (auto [expires_in, delay] : std::vector<std::pair<std::int64_t, std::chrono::seconds>> {
             { 3600, 3300s }, { 600, 300s }, { 400, 200s }, { 20, 15s }, { 0, 15s }, { -5, 15s } }) {
        EXPECT_EQ(renewal_delay(expires_in), delay) << expires_in;
    }
}

TEST(CloudTokenRead, TakesAnObjectOrAnArrayAndRefusesOtherShapes)
{
    auto const object = larkspire::json::read_text<CloudToken>(R"({"expiresIn":60,"other":1,"accessToken":"tok"})");
    ASSERT_TRUE(object) << object.error().message;
    EXPECT_EQ(*object, (CloudToken { "tok", 60 }));
    auto const array = larkspire::json::read_text<CloudToken>(R"(["tok",60])");
    ASSERT_TRUE(array) << array.error().message;
    EXPECT_EQ(*array, (CloudToken { "tok", 60 }));
    for (auto const* text : { R"({"accessToken":"tok"})", R"({"accessToken":1,"expiresIn":60})", R"(["tok"])" })
        EXPECT_FALSE(larkspire::json::read_text<CloudToken>(text)) << text;
}

} // namespace
} // namespace larkspire::cloud
