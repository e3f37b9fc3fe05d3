#include "app/commands.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/command_access.h"
#include "app/permissions.h"
#include "auth/auth_state.h"
#include "base/runtime.h"
#include "support/fake_app_frame.h"

namespace larkspire::app {
namespace {

using Reply = std::expected<OrderedJson, std::string>;

// The nine commands that run as tasks; every other one runs at once.
std::set<std::string_view> const task_commands { "copy_details", "get_permissions", "get_progress_state",
    "get_proxy_settings", "open_proxy_settings", "request_permission", "resume_auth", "save_proxy_settings",
    "stop_execution" };

Json const valid_proxy_input = { { "isManual", true }, { "host", "proxy.local" }, { "port", "8080" },
    { "isAuthEnabled", false }, { "username", "" }, { "password", nullptr } };

// Arguments with which each command passes its argument checks.
Json valid_arguments(std::string_view command)
{
    if (command == "answer_update_offer")
        return { { "isInstall", true } };
    if (command == "copy_details")
        return { { "text", "details" } };
    if (command == "open_permission_settings" || command == "request_permission")
        return { { "kind", "screenRecording" } };
    if (command == "save_proxy_settings")
        return { { "settings", valid_proxy_input } };
    return Json::object();
}

class CommandsTest : public testing::Test {
protected:
    CommandsTest()
    {
        auto started = Runtime::start();
        EXPECT_TRUE(started.has_value());
        m_runtime = std::move(*started);
        app().manage<auth::AuthState>();
    }

    AppHandle const& app() const { return m_frame.app(); }

    // Calls the command and waits for its one reply; `now` tells whether it came before the call returned.
    struct Answer {
        Reply reply;
        bool now;
    };
    static Answer call_on(AppHandle const& app, Runtime* runtime, std::string command, Json arguments = Json::object(),
        std::string window = "main")
    {
        auto promise = std::make_shared<std::promise<Reply>>();
        auto future = promise->get_future();
        auto replies = std::make_shared<std::atomic<int>>(0);
        dispatch_command(app,
            framework::Invoke { .command = command,
                .arguments = std::move(arguments),
                .window_label = std::move(window),
                .reply =
                    [promise, replies](Reply reply) {
                        if (replies->fetch_add(1) == 0)
                            promise->set_value(std::move(reply));
                    } },
            runtime);
        bool const now = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << command << " never replied";
            return { std::unexpected(std::string("no reply")), now };
        }
        EXPECT_EQ(replies->load(), 1) << command;
        return { future.get(), now };
    }
    Answer call(std::string command, Json arguments = Json::object(), std::string window = "main") const
    {
        return call_on(app(), m_runtime.get(), std::move(command), std::move(arguments), std::move(window));
    }

    test::FakeAppFrame m_frame;
    std::unique_ptr<Runtime> m_runtime;
};

TEST_F(CommandsTest, TheTableHoldsTheTwentyFourNamesOnceEachInOrder)
{
    auto const table = command_table();
    ASSERT_EQ(table.size(), 24U);
    EXPECT_TRUE(std::ranges::is_sorted(table, {}, &CommandInfo::name));
    EXPECT_EQ(std::ranges::adjacent_find(table, {}, &CommandInfo::name), table.end());
    for (auto const& command : table) {
        SCOPED_TRACE(command.name);
        EXPECT_EQ(find_command(command.name), &command);
        EXPECT_EQ(command.runs == Runs::Task, task_commands.contains(command.name));
    }
}

TEST_F(CommandsTest, NamesThatDifferInCaseOrSpacesAreUnknownAndRunNothing)
{
    for (std::string name : { "Quit", "QUIT", "quit ", " quit", "qui", "quitt", "", "Get_login_status",
             "get-login-status", "getLoginStatus", "unknown" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(find_command(name), nullptr);
        auto answer = call(name);
        EXPECT_EQ(answer.reply, std::unexpected(fmt::format("Command {} not found", name)));
    }
    EXPECT_TRUE(m_frame.exit_requests.empty());
    EXPECT_EQ(find_command(std::string_view("quit\0", 5)), nullptr);
}

TEST_F(CommandsTest, QuitAsksTheFrameToExitWithZero)
{
    EXPECT_EQ(call("quit").reply, OrderedJson(nullptr));
    EXPECT_EQ(m_frame.exit_requests, std::vector<int> { 0 });
}

TEST_F(CommandsTest, AtOnceCommandsReplyInsideTheCallAndTasksNeedTheRuntime)
{
    for (auto const& command : command_table()) {
        SCOPED_TRACE(command.name);
        auto answer = call_on(app(), nullptr, std::string(command.name), valid_arguments(command.name));
        EXPECT_TRUE(answer.now);
        auto const refused = fmt::format("Command {} can't run: the task runtime isn't running", command.name);
        EXPECT_EQ(!answer.reply && answer.reply.error() == refused, command.runs == Runs::Task);
    }
}

TEST_F(CommandsTest, TaskCommandsReplyFromTheRuntime)
{
    for (auto const& name : task_commands) {
        SCOPED_TRACE(name);
        auto answer = call(std::string(name), valid_arguments(name));
        OrderedJson const expected = name == "get_permissions" ? OrderedJson::array() : OrderedJson(nullptr);
        if (name == "copy_details" || name == "save_proxy_settings") {
            EXPECT_FALSE(answer.reply.has_value());
        } else if (name == "get_proxy_settings") {
            EXPECT_TRUE(answer.reply && answer.reply->is_object());
        } else {
            EXPECT_EQ(answer.reply, expected) << (answer.reply ? "" : answer.reply.error());
        }
    }
}

TEST_F(CommandsTest, BadArgumentsAreRejectedNamingTheArgumentAndTheCommand)
{
    struct Case {
        std::string command;
        Json arguments;
        std::string argument;
        std::string why; // part of the reader's text
    };
    std::vector<Case> const cases {
        { "answer_update_offer", Json::object(), "isInstall", "needs the argument" },
        { "answer_update_offer", { { "isInstall", "true" } }, "isInstall", "invalid type: string \"true\"" },
        { "answer_update_offer", { { "isInstall", 1 } }, "isInstall", "invalid type: integer `1`" },
        { "answer_update_offer", { { "isInstall", nullptr } }, "isInstall", "invalid type: null" },
        { "answer_update_offer", { { "isinstall", true } }, "isInstall", "needs the argument" },
        { "copy_details", Json::object(), "text", "needs the argument" },
        { "copy_details", { { "text", 5 } }, "text", "invalid type: integer `5`" },
        { "open_permission_settings", Json::object(), "kind", "needs the argument" },
        { "open_permission_settings", { { "kind", "ScreenRecording" } }, "kind", "unknown variant `ScreenRecording`" },
        { "request_permission", { { "kind", "ScreenRecording" } }, "kind", "unknown variant `ScreenRecording`" },
        { "request_permission", { { "kind", 1 } }, "kind", "invalid type: integer `1`" },
        { "request_permission", Json::object(), "kind", "needs the argument" },
        { "request_permission", { { "kind", { { "accessibility", 1 } } } }, "kind", "invalid type" },
        { "request_permission", { { "kind", { { "accessibility", nullptr }, { "screenRecording", nullptr } } } },
            "kind", "invalid value: map" },
        { "save_proxy_settings", Json::object(), "settings", "needs the argument" },
        { "save_proxy_settings", { { "settings", { { "isManual", true } } } }, "settings", "missing field `host`" },
        { "save_proxy_settings",
            { { "settings",
                [] {
                    auto input = valid_proxy_input;
                    input["port"] = 8080;
                    return input;
                }() } },
            "settings", "invalid type: integer `8080`" },
        { "save_proxy_settings",
            { { "settings",
                [] {
                    auto input = valid_proxy_input;
                    input["password"] = false;
                    return input;
                }() } },
            "settings", "invalid type: boolean `false`" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.command + " " + test.arguments.dump());
        auto answer = call(test.command, test.arguments);
        ASSERT_FALSE(answer.reply.has_value());
        EXPECT_TRUE(answer.now); // rejected before any task starts
        auto const& text = answer.reply.error();
        EXPECT_NE(text.find("Command " + test.command + " "), std::string::npos) << text;
        EXPECT_NE(text.find(" " + test.argument), std::string::npos) << text;
        EXPECT_NE(text.find(test.why), std::string::npos) << text;
    }
}

TEST_F(CommandsTest, PermissionKindsAreReadByTheirJsonNames)
{
    for (Json kind : { Json("screenRecording"), Json("accessibility"), Json { { "accessibility", nullptr } },
             Json { { "screenRecording", nullptr } } }) {
        SCOPED_TRACE(kind.dump());
        EXPECT_EQ(call("request_permission", { { "kind", kind } }).reply, OrderedJson(nullptr));
        EXPECT_EQ(call("open_permission_settings", { { "kind", kind } }).reply, OrderedJson(nullptr));
    }
}

TEST_F(CommandsTest, OnlyTheAppsOwnWindowsMayCallTheCommands)
{
    std::vector<std::string> const allowed { "install", "main", "pause", "progress-7-1", "progress-", "settings",
        "update" };
    std::vector<std::string> const denied { "", "Main", "main ", "main-2", "progress", "Progress-1", "settingsx",
        "updates", "other", "*" };
    for (auto const& command : command_table()) {
        std::string const name(command.name);
        for (auto const& window : allowed) {
            SCOPED_TRACE(name + " from " + window);
            EXPECT_TRUE(may_call(window, name));
            auto answer = call(name, valid_arguments(name), window);
            EXPECT_TRUE(answer.reply || answer.reply.error().find("not allowed") == std::string::npos);
        }
        for (auto const& window : denied) {
            SCOPED_TRACE(name + " from " + window);
            EXPECT_FALSE(may_call(window, name));
            EXPECT_EQ(call(name, valid_arguments(name), window).reply,
                std::unexpected(fmt::format("Command {} is not allowed for the window {}", name, window)));
        }
    }
    EXPECT_EQ(m_frame.exit_requests, std::vector<int>(allowed.size(), 0)); // only the allowed quits ran
}

TEST_F(CommandsTest, TheFramesGrantsAreTheSameTable)
{
    auto const grants = command_grants();
    ASSERT_EQ(grants.size(), 1U);
    EXPECT_EQ(grants[0].windows,
        (std::vector<std::string> { "install", "main", "pause", "progress-*", "settings", "update" }));
    ASSERT_EQ(grants[0].commands.size(), 24U);
    for (auto const& command : command_table())
        EXPECT_NE(std::ranges::find(grants[0].commands, command.name), grants[0].commands.end()) << command.name;
    EXPECT_EQ(allow_permission("get_proxy_status"), "allow-get-proxy-status");
    EXPECT_EQ(deny_permission("get_proxy_status"), "deny-get-proxy-status");
    EXPECT_EQ(allow_permission("quit"), "allow-quit");
}

TEST_F(CommandsTest, RepliesHaveTheirShapes)
{
    auto const login = call("get_login_status").reply;
    ASSERT_TRUE(login);
    EXPECT_EQ(login->dump(), R"({"isRunning":false,"isConnectionFailure":false})");

    auto const proxy = call("get_proxy_settings").reply;
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->dump(), R"({"isManual":false,"host":"","isAuthEnabled":false,"username":"","hasPassword":false})");

    EXPECT_EQ(call("get_pause_resume_seconds").reply, OrderedJson(5));
    EXPECT_EQ(call("get_pause_resume_seconds").reply, OrderedJson(5));
    EXPECT_EQ(call("get_permissions").reply, OrderedJson::array());
    EXPECT_EQ(call("get_permissions").reply, OrderedJson::array());
    EXPECT_EQ(call("get_proxy_status").reply, OrderedJson(nullptr));
    EXPECT_EQ(call("get_install_failure").reply, OrderedJson(nullptr));
    EXPECT_EQ(call("get_error_details").reply, OrderedJson(nullptr));
    EXPECT_EQ(call("get_error_retry_seconds").reply, OrderedJson(nullptr));
    EXPECT_EQ(call("is_error_connection_failure").reply, OrderedJson(false));
    EXPECT_EQ(call("is_update_required").reply, OrderedJson(false));
    EXPECT_EQ(call("is_update_manual").reply, OrderedJson(false));
    EXPECT_EQ(call("answer_update_offer", { { "isInstall", true } }).reply, OrderedJson(false));
    EXPECT_EQ(call("get_progress_state").reply, OrderedJson(nullptr));
    EXPECT_EQ(call("retry_install").reply, OrderedJson(nullptr)); // a per-user copy: starts nothing

    EXPECT_EQ(to_json(PermissionState { PermissionKind::ScreenRecording, false }).dump(),
        R"({"kind":"screenRecording","isGranted":false})");
}

TEST_F(CommandsTest, TheSignInsRepliesShowItsState)
{
    auto& state = app().state<auth::AuthState>();
    state.login_running = true;
    state.set_login_error("Error logging in: refused");
    state.login_connection_failure = true;
    EXPECT_EQ(call("get_login_status").reply->dump(),
        R"({"isRunning":true,"error":"Error logging in: refused","isConnectionFailure":true})");

    state.set_error_details("details\n\nmore");
    state.error_connection_failure = true;
    state.set_retry_at(std::chrono::system_clock::now() + std::chrono::milliseconds(4500));
    EXPECT_EQ(call("get_error_details").reply, OrderedJson("details\n\nmore"));
    EXPECT_EQ(call("is_error_connection_failure").reply, OrderedJson(true));
    EXPECT_EQ(call("get_error_retry_seconds").reply, OrderedJson(5));
    state.set_retry_at(std::chrono::system_clock::now() - std::chrono::milliseconds(500));
    EXPECT_EQ(call("get_error_retry_seconds").reply, OrderedJson(0));

    // resume_auth cancels the pending retry even before the sign-in's services are wired.
    EXPECT_EQ(call("resume_auth").reply, OrderedJson(nullptr));
    EXPECT_EQ(state.retry_at(), std::nullopt);
    EXPECT_EQ(call("get_error_retry_seconds").reply, OrderedJson(nullptr));

    EXPECT_EQ(call("start_login").reply, OrderedJson(nullptr));
    EXPECT_EQ(state.login_error(), std::nullopt);
    EXPECT_EQ(call("get_login_status").reply->dump(), R"({"isRunning":true,"isConnectionFailure":true})");
}

TEST_F(CommandsTest, FailuresOfLaterBodiesAreRejectionsWithTheirTexts)
{
    EXPECT_EQ(call("save_proxy_settings", { { "settings", valid_proxy_input } }).reply,
        std::unexpected(std::string("Opslaan van de proxy instellingen is mislukt.")));
    EXPECT_EQ(call("copy_details", { { "text", "x" } }).reply,
        std::unexpected(std::string("Failed to set the clipboard text: the agent has no display")));
}

TEST(ProxyStatusReply, TakesTheHostAndThePortOrTheSchemesDefault)
{
    struct Case {
        std::string url;
        std::optional<unsigned> port; // none: the reply is null
        std::string host = "p";
    };
    std::vector<Case> const cases {
        { "http://p:8080", 8080 },
        { "http://p", 80 },
        { "https://p", 443 },
        { "ws://p", 80 },
        { "wss://p", 443 },
        { "ftp://p", 21 },
        { "HTTP://P:3128/", 3128 },
        { "http://user:secret@p:3128", 3128 },
        { "http://[::1]:3128", 3128, "[::1]" },
        { "socks5://p", std::nullopt },
        { "socks5://p:1080", 1080 },
        { "not a url", std::nullopt },
        { "http://", std::nullopt },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.url);
        auto const reply = proxy_status_reply(ProxyStatus { test.url, true, false, true });
        if (!test.port) {
            EXPECT_TRUE(reply.is_null()) << reply.dump();
            continue;
        }
        EXPECT_EQ(reply.dump(),
            fmt::format(R"({{"host":"{}","port":{},"needsLogin":true,"isManual":false,"hasLogin":true}})", test.host,
                *test.port));
    }
    EXPECT_TRUE(proxy_status_reply(std::nullopt).is_null());
}

TEST(AnswerUpdateOffer, OnlyTheFirstAnswerToAShowingCounts)
{
    std::atomic<bool> waits = true;
    std::vector<bool> answers;
    auto answer = [&](bool is_install) {
        answers.push_back(is_install);
        return true;
    };
    EXPECT_TRUE(answer_update_offer(waits, false, answer));
    EXPECT_FALSE(answer_update_offer(waits, true, answer));
    EXPECT_EQ(answers, std::vector<bool> { false });
    EXPECT_FALSE(waits.load());

    waits = true;
    std::atomic<int> calls = 0;
    auto counted = [&](bool) { return ++calls > 0; };
    std::vector<std::jthread> threads;
    std::atomic<int> yes = 0;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { yes += answer_update_offer(waits, true, counted) ? 1 : 0; });
    threads.clear();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(yes.load(), 1);
}

} // namespace
} // namespace larkspire::app
