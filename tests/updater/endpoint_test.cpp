// The update endpoint on the local test backend: the request as the server sees it, and the outcomes of a check.
#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "support/test_backend.h"
#include "updater/endpoint.h"
#include "updater/updater_fixture.h"

namespace larkspire::updater {
namespace {

using check::CheckOutcome;
using nlohmann::json;

class Endpoint : public test::UpdaterTest {
protected:
    void SetUp() override
    {
        auto started = larkspire::test::TestBackend::start();
        ASSERT_TRUE(started) << started.error().message;
        m_backend = std::move(*started);
        auto const used = m_backend->use();
        ASSERT_TRUE(used) << used.error().message;
    }
    void answer(json script)
    {
        script["method"] = "GET";
        script["path"] = path;
        auto const scripted = m_backend->script(script);
        ASSERT_TRUE(scripted) << scripted.error().message;
    }

    std::string const path = "/api/v1/public/computerapp/update/linux/x86_64/" + build_settings().version;
    std::unique_ptr<larkspire::test::TestBackend> m_backend;
};

TEST_F(Endpoint, TheOutcomesOfACheck)
{
    EXPECT_EQ(check::substitute_variables("https://h/%7B%7Btarget%7D%7D/{{arch}}/{{current_version}}", "1.2.3"),
        "https://h/linux/x86_64/1.2.3");
    auto loop = check::make_loop(app);
    offer({ .version = "9.0.0" });
    loop.install_requested = true;

    ASSERT_NO_FATAL_FAILURE(answer({ { "status", 204 } }));
    EXPECT_EQ(check::check_endpoint(loop), CheckOutcome::Done);
    EXPECT_FALSE(current_offer()) << "no release: the offer is forgotten";
    EXPECT_FALSE(loop.install_requested);
    EXPECT_TRUE(loop.last_check);

    for (int status : { 429, 500 }) {
        ASSERT_NO_FATAL_FAILURE(answer({ { "status", status }, { "json", { { "error", "slow down" } } } }));
        EXPECT_EQ(check::check_endpoint(loop), CheckOutcome::Refused) << status;
    }
    ASSERT_NO_FATAL_FAILURE(answer(
        { { "json", { { "version", build_settings().version }, { "url", "https://a/p" }, { "signature", "s" } } } }));
    EXPECT_EQ(check::check_endpoint(loop), CheckOutcome::Done) << "the running version is no update";
    ASSERT_NO_FATAL_FAILURE(answer({ { "json", { { "version", "99.0.0" }, { "platforms", json::object() } } } }));
    EXPECT_EQ(check::check_endpoint(loop), CheckOutcome::Failed);
    ASSERT_NO_FATAL_FAILURE(answer(
        { { "json", { { "version", "99.0.0" }, { "url", m_backend->origin() + "/gone" }, { "signature", "s" } } } }));
    EXPECT_EQ(check::check_endpoint(loop), CheckOutcome::DownloadFailed);
    EXPECT_EQ(current_offer()->version, "99.0.0") << "offered before the download";
    EXPECT_FALSE(downloaded_version());

    auto const seen = m_backend->requests("method=GET&path=" + path);
    ASSERT_TRUE(seen) << seen.error().message;
    ASSERT_FALSE(seen->empty());
    auto const& first = seen->front();
    EXPECT_TRUE(first.dump().find("traceparent") != std::string::npos) << first.dump();
    EXPECT_TRUE(first.dump().find("application/json") != std::string::npos) << first.dump();
}

} // namespace
} // namespace larkspire::updater
