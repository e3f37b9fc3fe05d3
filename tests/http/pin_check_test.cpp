#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend_test_fixture.h"
#include "http/clients.h"
#include "http/pin_check.h"

namespace larkspire::http::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class PinCheck : public BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        rebuild_clients(); // Every test starts with no passed origin.
    }
    std::size_t head_requests()
    {
        auto records = backend->requests("method=HEAD&path=/");
        EXPECT_TRUE(records) << records.error().message;
        return records ? records->size() : 0;
    }
    ManualClock clock;
};

TEST_F(PinCheck, APassIsRememberedFor600SecondsUntilTheClientsAreRebuilt)
{
    auto check = [&] {
        auto checked = check_pin(app, backend->url("localhost", "/some/page?query=1"), clock);
        EXPECT_TRUE(checked) << checked.error().message;
    };
    check();
    check();
    EXPECT_EQ(head_requests(), 1u);
    clock.advance(599s);
    check();
    EXPECT_EQ(head_requests(), 1u);
    clock.advance(1s);
    check();
    EXPECT_EQ(head_requests(), 2u);
    rebuild_clients();
    check();
    EXPECT_EQ(head_requests(), 3u);
}

TEST_F(PinCheck, AnyAnswerPassesAndAFailureLeavesNothingBehind)
{
    ASSERT_TRUE(backend->script(json::array({
        { { "path", "/" }, { "method", "HEAD" }, { "status", 405 } },
        { { "path", "/" }, { "method", "HEAD" }, { "drop", true } },
    })));
    EXPECT_TRUE(check_pin(app, backend->origin(), clock));
    rebuild_clients();
    auto dropped = check_pin(app, backend->origin(), clock);
    ASSERT_FALSE(dropped);
    EXPECT_TRUE(dropped.error().message.starts_with("error sending request: ")) << dropped.error().message;
    EXPECT_TRUE(check_pin(app, backend->origin(), clock));
    EXPECT_EQ(head_requests(), 3u);
}

TEST_F(PinCheck, AnUnpinnedOriginFailsEveryTime)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto checked = check_pin(app, backend->url(unpinned_host), clock);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().message, "error sending request: unpinned.localhost isn't pinned");
    }
}

TEST(PinCheckOrigin, SchemeHostAndAPortOtherThanTheDefault)
{
    struct Case {
        std::string url;
        std::string origin;
    };
    for (auto const& [url, origin] : {
             Case { "https://Example.COM/path?q=1#f", "https://example.com" },
             Case { "https://example.com:443/", "https://example.com" },
             Case { "https://example.com:8443/a/b", "https://example.com:8443" },
             Case { "https://[::1]:9000", "https://[::1]:9000" },
         }) {
        SCOPED_TRACE(url);
        auto found = origin_of(url);
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, origin);
    }
    EXPECT_FALSE(origin_of("no url at all"));
}

TEST_F(PinCheck, TheThreadChecksAtOnceAndStopsWithoutWaitingItsInterval)
{
    auto thread = start_pin_check(app, backend->origin());
    ASSERT_TRUE(thread) << thread.error().message;
    EXPECT_EQ(thread->name(), "pin check");
    auto seen = backend->wait_for_requests("method=HEAD&path=/", 1, 10s);
    ASSERT_TRUE(seen) << seen.error().message;
    EXPECT_EQ(seen->size(), 1u);

    auto running = std::make_unique<NamedThread>(std::move(*thread));
    auto const stopping = std::chrono::steady_clock::now();
    running.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 2s);
}

TEST_F(PinCheck, TheThreadWarnsOfAFailedCheck)
{
    auto thread = start_pin_check(app, backend->url(unpinned_host));
    ASSERT_TRUE(thread) << thread.error().message;
    std::string const expected
        = "Checking the pin of the NextJS host failed: error sending request: unpinned.localhost isn't pinned";
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<nlohmann::ordered_json> warnings;
    while (warnings.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto const& line : lines()) {
            if (line["level"] == "WARNING")
                warnings.push_back(line);
        }
        if (warnings.empty())
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["message"], expected);
    EXPECT_EQ(warnings[0]["loggerName"], "http");
}

} // namespace
} // namespace larkspire::http::test
