// File inputs fetched from the local test backend through the execution's backend link: once, in JSON or
// Base64 form, with the name percent-encoded, and fetched again after a failure.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "base/encoding.h"
#include "http/backend_test_fixture.h"
#include "http/trace.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::api {
namespace {

class SignedIn final : public SignIn {
public:
    std::optional<std::string> access_token() override
    {
        std::lock_guard lock(m_mutex);
        return token;
    }
    void spawn_refresh() override { }

    std::optional<std::string> token = "access-1";

private:
    std::mutex m_mutex;
};

class InputFetchTest : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        RpaContext::Parts parts;
        parts.execution_id = "e1";
        parts.input = JsonMap {
            { "dir/a b", { { "__s3", "key-1" }, { "binary", true } } },
            { "table", { { "__s3", nullptr }, { "binary", "true" } } },
            { "flaky", { { "__s3", "key-3" } } },
        };
        BackendLinks links;
        links.sign_in = sign_in;
        parts.backend = make_execution_backend(app, http::TraceContext::create(), std::move(links));
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    CallResult input(std::string_view arguments)
    {
        auto const parsed = json::parse(arguments);
        EXPECT_TRUE(parsed && parsed->is_array()) << arguments;
        std::vector<Json> args = parsed ? parsed->get<std::vector<Json>>() : std::vector<Json> {};
        return dispatcher.dispatch(*context, HostCall { .name = "input", .args = args });
    }

    std::size_t requests_of(std::string_view path)
    {
        auto records = backend->requests(fmt::format("path={}", percent_encode(path)));
        EXPECT_TRUE(records) << records.error().message;
        return records ? records->size() : 0;
    }

    std::vector<std::string> api_messages()
    {
        std::vector<std::string> result;
        for (auto const& line : lines()) {
            if (line["loggerName"] == "rpa::api")
                result.push_back(line["message"]);
        }
        return result;
    }

    std::shared_ptr<SignedIn> sign_in = std::make_shared<SignedIn>();
    std::shared_ptr<RpaContext> context;
    ExecutionDispatcher dispatcher { app::host_operation_groups(nullptr) };
};

TEST_F(InputFetchTest, ABinaryFileInputIsFetchedOnceAsBase64UnderItsEncodedName)
{
    std::string const bytes(3000, '\x01');
    std::string const path = "/api/v1/computerapp/rpaexecution/e1/input/dir%2Fa%20b";
    ASSERT_TRUE(backend->script(nlohmann::json {
        { "path", path }, { "method", "GET" }, { "bodyBase64", base64_encode(bytes) }, { "count", -1 } }));

    for (int i = 0; i < 2; ++i) {
        auto result = input(R"(["dir/a b", {"logValue": true}])");
        ASSERT_TRUE(result) << result.error().text;
        EXPECT_EQ(*result, Json(base64_encode(bytes)));
    }
    EXPECT_EQ(requests_of(path), 1u);
    auto records = backend->requests(fmt::format("path={}", percent_encode(path)));
    ASSERT_TRUE(records && records->size() == 1);
    EXPECT_EQ((*records)[0]["headers"]["authorization"], "Bearer access-1");
    // 4000 Base64 characters are 3000 bytes: 2.9 KiB.
    EXPECT_EQ(api_messages(),
        (std::vector<std::string> {
            "Fetching input dir/a b from remote", "Input dir/a b: <file, 2.9 KB>", "Input dir/a b: <file, 2.9 KB>" }));
    EXPECT_TRUE(context->fetched_inputs().lock()->contains("dir/a b"));
}

TEST_F(InputFetchTest, AFileInputWhoseBinaryIsNotTrueIsFetchedAsJsonAndKeptAfterATypeError)
{
    std::string const path = "/api/v1/computerapp/rpaexecution/e1/input/table";
    ASSERT_TRUE(backend->script(nlohmann::json {
        { "path", path }, { "method", "GET" }, { "json", { { "rows", { 1, 2 } } } }, { "count", -1 } }));
    auto result = input(R"(["table"])");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(), (HostError { HostErrorKind::InternalError, "Input \"table\" is object, expected string" }));
    result = input(R"(["table", {"type": ["object"]}])");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, (Json { { "rows", { 1, 2 } } }));
    EXPECT_EQ(requests_of(path), 1u) << "the content replaced the reference";
    EXPECT_EQ(api_messages(),
        (std::vector<std::string> {
            "Fetching input table from remote", R"(Input table: {"rows":[1,2]})", R"(Input table: {"rows":[1,2]})" }));
    EXPECT_FALSE(context->fetched_inputs().lock()->contains("table"));
}

TEST_F(InputFetchTest, AFailedFetchIsAnErrorAndTheNextCallTriesAgain)
{
    std::string const path = "/api/v1/computerapp/rpaexecution/e1/input/flaky";
    ASSERT_TRUE(backend->script(nlohmann::json::array({
        { { "path", path }, { "status", 404 }, { "json", { { "error", "not_found" } } } },
        { { "path", path }, { "body", "{not json" } },
        { { "path", path }, { "body", "\"finally\"" } },
    })));
    auto result = input(R"(["flaky"])");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (HostError { HostErrorKind::InternalError, "Could not fetch input flaky: HTTP 404" }));
    result = input(R"(["flaky"])");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().text.starts_with("Could not fetch input flaky: invalid JSON: ")) << result.error().text;
    result = input(R"(["flaky"])");
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_EQ(*result, Json("finally"));
    EXPECT_EQ(requests_of(path), 3u);

    sign_in->token.reset();
    context->input_values().lock()->value()["flaky"] = Json { { "__s3", 1 } };
    result = input(R"(["flaky"])");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(), (HostError { HostErrorKind::InternalError, "Could not fetch input flaky: Not logged in" }));
}

} // namespace
} // namespace larkspire::rpa::api
