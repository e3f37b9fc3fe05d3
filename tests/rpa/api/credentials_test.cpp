// Credentials and e-mailed codes fetched from the local test backend through the execution's backend link: the
// answers and their errors, the e-mail start's retries, the code's rounds and time-out, the progress text, and
// the masking of every fetched secret in logs.jsonl and the in-memory execution log.
#include "rpa/api/credentials.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/host_operations.h"
#include "base/debug_text.h"
#include "base/encoding.h"
#include "http/backend_test_fixture.h"
#include "http/trace.h"
#include "logs/log.h"
#include "logs/log_state.h"
#include "logs/memory_log.h"
#include "rpa/api/dispatcher.h"
#include "rpa/engine/backend.h"
#include "rpa/engine/context.h"

namespace larkspire::rpa::api {
namespace {

using namespace std::chrono_literals;

constexpr char canary[] = "canary-\"7\\q\tz";

class Token final : public SignIn {
public:
    explicit Token(std::string token)
        : m_token(std::move(token))
    {
    }
    std::optional<std::string> access_token() override { return m_token; }
    void spawn_refresh() override { }

private:
    std::string m_token;
};

// The progress windows' record, with a text line to begin with.
class Progress final : public ProgressDisplay {
public:
    void update(std::function<void(ProgressState&)> const& change) override
    {
        std::lock_guard lock(mutex);
        change(state);
        shown.push_back(state.text.value_or("(none)"));
    }
    std::optional<std::string> text()
    {
        std::lock_guard lock(mutex);
        return state.text;
    }
    std::mutex mutex;
    std::vector<std::string> shown; // The text line after each change.
    ProgressState state = [] {
        ProgressState state;
        state.text = "Stap 2";
        return state;
    }();
};

// An answer as text, so that answers compare: the value's JSON, "nothing", or the error's text.
std::string outcome(CallResult const& answer)
{
    if (!answer)
        return fmt::format("error {}: {}", static_cast<int>(answer.error().kind), answer.error().message());
    return *answer ? (*answer)->dump() : "nothing";
}
std::string failed(std::string_view text)
{
    return outcome(internal_error(std::string(text)));
}
std::string value(Json const& value)
{
    return value.dump();
}

class CredentialsTest : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        auto token = backend->control("POST", "/tokens", nlohmann::json::object());
        ASSERT_TRUE(token) << token.error().message;
        auto configured = backend->control("POST", "/credentials",
            nlohmann::json { { "declared",
                                 { { "mail", { { "password", canary }, { "user", "robot@example.com" } } },
                                     { "bank", nlohmann::json::object() }, { "pin", { { "code", 1234 } } } } },
                { "emailLogins",
                    { { "mail.password", { { "address", "login-7@mail.localhost" }, { "code", "493021" } } },
                        { "mail.user",
                            { { "address", "busy@mail.localhost" }, { "code", "x" }, { "codeAfterMs", nullptr },
                                { "busyStarts", 1 } } } } } });
        ASSERT_TRUE(configured) << configured.error().message;
        RpaContext::Parts parts;
        parts.execution_id = "e/1";
        parts.time = &m_clock; // Active time stands still: the rounds ask for whole time-outs.
        BackendLinks links;
        links.sign_in = std::make_shared<Token>((*token)["accessToken"].get<std::string>());
        parts.backend = make_execution_backend(app, http::TraceContext::create(), std::move(links));
        context = std::make_shared<RpaContext>(std::move(parts));
    }

    CallResult call(std::string_view name, nlohmann::json const& arguments)
    {
        std::vector<Json> args = arguments.get<std::vector<Json>>();
        return dispatcher.dispatch(*context, HostCall { .name = name, .args = args });
    }
    std::vector<nlohmann::json> requests_of(std::string_view path)
    {
        auto records = backend->requests(fmt::format("path={}*", percent_encode(path)));
        EXPECT_TRUE(records) << records.error().message;
        return records ? *records : std::vector<nlohmann::json> {};
    }

    std::shared_ptr<Progress> progress = std::make_shared<Progress>();
    std::shared_ptr<RpaContext> context;
    ExecutionDispatcher dispatcher { app::host_operation_groups(progress) };
};

TEST_F(CredentialsTest, CredentialAnswersAndTheirErrors)
{
    struct Case {
        nlohmann::json arguments;
        std::string expected;
    };
    Case const cases[] = {
        { { "mail", "user" }, value("robot@example.com") },
        { { "other", "user" }, failed("Credential other is not declared for this feature") },
        { { "bank", "iban" }, failed("Credential bank.iban is not configured for this organization") },
        { { "bank", "iban", { { "allowMissing", true } } }, "nothing" },
        { { "pin", "code" }, failed("The backend's answer has no credential") },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.arguments.dump());
        auto const got = call("credential", c.arguments);
        EXPECT_EQ(outcome(got), c.expected);
    }
    auto const records = requests_of("/api/v1/computerapp/rpaexecution/e%2F1/credential/mail/user");
    ASSERT_EQ(records.size(), 1u) << "the execution id in one path segment";
    EXPECT_EQ(records[0]["method"], "GET");
    auto const refused = call("credential", { "mail", 7 });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HostErrorKind::TypeError);
}

TEST_F(CredentialsTest, EmailLoginStartsThenGetsItsCodeAndRestoresTheProgressText)
{
    EXPECT_EQ(outcome(call("credentialEmailCode", { "mail", "password" })),
        failed("Call credentialEmailStart() for mail.password before requesting its code"));
    EXPECT_EQ(progress->text(), "Stap 2") << "restored after a failure";

    EXPECT_EQ(outcome(call("credentialEmailStart", { "mail", "password" })), value("login-7@mail.localhost"));
    EXPECT_EQ(outcome(call("credentialEmailCode", { "mail", "password" })), value("493021"));
    EXPECT_EQ(progress->text(), "Stap 2") << "restored after success";
    {
        std::lock_guard lock(progress->mutex);
        EXPECT_EQ(std::ranges::count(progress->shown, "Wacht op inlogcode per e-mail"), 2) << "shown while waiting";
    }
    auto const codes = requests_of("/api/v1/computerapp/rpaexecution/e%2F1/credential/mail/password/email-code");
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[1]["query"]["timeoutSeconds"], "120");

    auto const secrets = logs::current_secrets();
    EXPECT_NE(std::ranges::find(*secrets, "493021"), secrets->end()) << "the code is masked";
    EXPECT_EQ(std::ranges::find(*secrets, "login-7@mail.localhost"), secrets->end()) << "the address is not";
}

TEST_F(CredentialsTest, BusyStartsAreRetriedAndCodesWaitedForUntilTheirTimeOut)
{
    EXPECT_EQ(outcome(call("credentialEmailStart", { "mail", "user", { { "timeout", 0 } } })),
        failed("Another login with mail.user is still in progress after 0 seconds"));

    auto const before = std::chrono::steady_clock::now();
    ASSERT_TRUE(backend->control("POST", "/credentials",
        nlohmann::json { { "declared", { { "mail", { { "user", "u" } } } } },
            { "emailLogins",
                { { "mail.user",
                    { { "address", "busy@mail.localhost" }, { "code", "x" }, { "codeAfterMs", nullptr },
                        { "busyStarts", 1 } } } } } }));
    EXPECT_EQ(outcome(call("credentialEmailStart", { "mail", "user" })), value("busy@mail.localhost"));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2s) << "one retry after 2 s";

    EXPECT_EQ(outcome(call("credentialEmailCode", { "mail", "user", { { "timeout", 0 } } })),
        failed("No e-mail with a code for mail.user was received within 0 seconds"));
    auto const codes = requests_of("/api/v1/computerapp/rpaexecution/e%2F1/credential/mail/user/email-code");
    ASSERT_EQ(codes.size(), 1u) << "one request, although the time-out is 0";
    EXPECT_EQ(codes[0]["query"]["timeoutSeconds"], "1");
    EXPECT_EQ(codes[0]["status"], 408);
}

TEST_F(CredentialsTest, AStopEndsTheWaitForTheCodeAtOnceAndSendsNoFurtherRequest)
{
    ASSERT_TRUE(backend->control("POST", "/credentials",
        nlohmann::json { { "declared", { { "mail", { { "password", "p" } } } } },
            { "emailLogins",
                { { "mail.password",
                    { { "address", "never@mail.localhost" }, { "code", "x" }, { "codeAfterMs", nullptr } } } } } }));
    ASSERT_EQ(outcome(call("credentialEmailStart", { "mail", "password" })), value("never@mail.localhost"));

    // The backend holds the request for the whole 60 s unless the stop ends it.
    CallResult answer;
    std::chrono::steady_clock::time_point ended;
    std::thread waiting([&] {
        answer = call("credentialEmailCode", { "mail", "password", { { "timeout", 60 } } });
        ended = std::chrono::steady_clock::now();
    });
    auto const path = "/api/v1/computerapp/rpaexecution/e%2F1/credential/mail/password/email-code";
    auto const asked = backend->wait_for_requests(fmt::format("path={}*", percent_encode(path)), 1, 20s);
    auto const stopped_at = std::chrono::steady_clock::now();
    context->stop(StopReason::User);
    waiting.join();
    ASSERT_TRUE(asked) << asked.error().message;
    ASSERT_EQ(asked->size(), 1u) << "the request was under way when the stop came";
    EXPECT_EQ(outcome(answer), outcome(stopped()));
    EXPECT_LT(ended - stopped_at, 5s) << "the 60 s wait went on after the stop";
    EXPECT_EQ(progress->text(), "Stap 2") << "restored after the stop";
    EXPECT_EQ(requests_of(path).size(), 1u) << "no round after the stop";

    auto const fetched = call("credential", { "mail", "password" });
    EXPECT_EQ(outcome(fetched), outcome(stopped())) << "a stopped execution sends nothing";
    EXPECT_EQ(requests_of("/api/v1/computerapp/rpaexecution/e%2F1/credential/mail/password").size(), 2u)
        << "the start and one round of the code, nothing after the stop";
}

TEST_F(CredentialsTest, AFetchedSecretNeverReachesALogInAnyForm)
{
    logs::start_execution_log("e/1");
    auto const fetched = call("credential", { "mail", "password" });
    ASSERT_TRUE(fetched) << fetched.error().message();
    ASSERT_EQ(*fetched, Json(canary));
    std::string const json_form = json_escaped(canary);
    std::string const debug_form = debug_quoted(canary);
    for (std::string const& form : { std::string(canary), json_form, json_escaped(json_form), debug_form }) {
        EXPECT_TRUE(call("log", { "info", fmt::format("script says [{}]", form) }));
        LOG_INFO("larkspire_app_lib::rpa::api", "agent says [{}]", form);
    }
    std::vector<logs::LogEntry> kept;
    {
        logs::LockedLogState state;
        kept = logs::take_memory_log(state);
    }
    logs::end_execution_log();
    ASSERT_FALSE(kept.empty());
    for (auto const& entry : kept) {
        EXPECT_EQ(entry.message.find("canary"), std::string::npos) << entry.message;
        if (entry.message.find("says [") != std::string::npos) {
            EXPECT_NE(entry.message.find("***"), std::string::npos) << entry.message;
        }
    }
    for (auto const& line : raw_lines())
        EXPECT_EQ(line.find("canary"), std::string::npos) << line;

    auto const before = logs::current_secrets()->size();
    mask_secret(canary);
    mask_secret("");
    EXPECT_EQ(logs::current_secrets()->size(), before) << "nothing new";
}

} // namespace
} // namespace larkspire::rpa::api
