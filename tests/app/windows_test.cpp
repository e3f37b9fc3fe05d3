#include "app/windows.h"

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/fake_windows.h"
#include "app/setup.h"
#include "app/webview_hooks.h"
#include "auth/auth_state.h"
#include "base/runtime.h"
#include "framework/app_scheme.h"
#include "http/backend.h"
#include "logs/log_fixture.h"
#include "settings/settings.h"
#include "support/temp_folder.h"

namespace larkspire::windows {
namespace {

using framework::Cookie;

constexpr auto actions_url = "https://backend.test/actions?version=";

class WindowsTest : public logs::test::LogTest {
protected:
    WindowsTest()
    {
        test::use_backend_test();
        main = frame.add("main", framework::page_url("start"));
        // LocalPageUrl is the process's and set once: the first own page any test lets through.
        NavigationState& state = navigation_state();
        state.remember_local_page(framework::page_url("start"));
        app().manage<auth::AuthState>();
        auth().set_token({ .access_token = "token-2", .refresh_token = "r", .expires = 1'900'000'000 });
    }
    auth::AuthState& auth() { return app().state<auth::AuthState>(); }

    Result<> open_actions()
    {
        return open_actions_page_now(app(), [this](std::string const& url) {
            // Concurrent calls check the pin side by side, before the page's lock.
            std::lock_guard lock(pin_checks_mutex);
            pin_checks.push_back(url);
            return Result<>();
        });
    }
    AppHandle const& app() { return frame.app(); }

    test::FakeWindowFrame frame;
    std::shared_ptr<test::FakeWebWindow> main;
    std::mutex pin_checks_mutex;
    std::vector<std::string> pin_checks;
};

TEST_F(WindowsTest, ActionsPageReplacesStaleCookiesAndKeepsCurrentOnes)
{
    struct Case {
        std::string name;
        std::vector<Cookie> jar;
        std::vector<std::string> deleted;
        std::vector<std::string> set;
    };
    Cookie const jwt = jwt_cookie("token-2", 1'900'000'000);
    Cookie const app_cookie = computer_app_cookie();
    Cookie stale_jwt = jwt;
    stale_jwt.value = "token-1";
    Cookie http_only_app = app_cookie;
    http_only_app.http_only = true;
    Cookie other { .name = "next-auth", .value = "x", .domain = "backend.test" };
    std::vector<Case> const cases {
        { "empty jar", {}, {}, { "JWT", "COMPUTER_APP" } },
        { "stale JWT", { stale_jwt, app_cookie }, { "JWT" }, { "JWT" } },
        { "HttpOnly COMPUTER_APP", { jwt, http_only_app }, { "COMPUTER_APP" }, { "COMPUTER_APP" } },
        { "current", { jwt, app_cookie }, {}, {} },
        { "other cookie", { other, jwt, app_cookie }, { "next-auth" }, {} },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        main->jar = c.jar;
        main->deleted_cookies.clear();
        main->set_cookies.clear();
        main->navigations.clear();
        main->shown_url = framework::page_url("start");
        ASSERT_TRUE(open_actions());
        EXPECT_EQ(main->deleted_cookies, c.deleted);
        EXPECT_EQ(main->set_cookies, c.set);
        ASSERT_EQ(main->navigations.size(), 1u);
        EXPECT_TRUE(main->navigations[0].starts_with(actions_url)) << main->navigations[0];
        EXPECT_TRUE(main->navigations[0].ends_with("&architecture=linux"));
    }
    EXPECT_EQ(main->jar.size(), 2u);
    EXPECT_EQ(jwt.domain, "backend.test");
    EXPECT_TRUE(jwt.secure && jwt.http_only);
    EXPECT_EQ(jwt.expires, 1'900'000'000);
    EXPECT_TRUE(app_cookie.secure && !app_cookie.http_only && !app_cookie.expires);
}

TEST_F(WindowsTest, ActionsPageChecksThePinOnlyAwayFromTheBackend)
{
    ASSERT_TRUE(open_actions());
    EXPECT_EQ(pin_checks.size(), 1u);
    ASSERT_TRUE(open_actions());
    EXPECT_EQ(pin_checks.size(), 1u) << "the filter checked the backend page that is shown";
}

TEST_F(WindowsTest, ActionsPageLeavesPermissionsAndSettingsPagesAlone)
{
    main->shown_url = framework::page_url("permissions");
    ASSERT_TRUE(open_actions());
    EXPECT_TRUE(main->navigations.empty());
    EXPECT_EQ(main->set_cookies.size(), 2u) << "the cookies are refreshed all the same";

    main->shown_url = "https://backend.test/org/settings/users?tab=1";
    ASSERT_TRUE(open_actions());
    EXPECT_TRUE(main->navigations.empty());
    main->shown_url = "https://backend.test/org/users?x=/settings/";
    ASSERT_TRUE(open_actions());
    EXPECT_EQ(main->navigations.size(), 1u) << "only the path counts";
}

TEST_F(WindowsTest, ActionsPageWithoutTokenShowsTheErrorScreen)
{
    auth().take_token();
    auto runtime = Runtime::start();
    ASSERT_TRUE(runtime);
    std::promise<void> done;
    auto task = [&]() -> boost::asio::awaitable<void> {
        co_await open_actions_page(app(), **runtime);
        done.set_value();
    };
    (*runtime)->spawn(task());
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(auth().error_details().value_or("").starts_with("Failed to open the actions page: Not logged in"))
        << auth().error_details().value_or("none");
    EXPECT_TRUE(main->navigations.empty());
}

TEST_F(WindowsTest, ConcurrentActionsPagesDoNotInterleave)
{
    std::atomic<int> cookie_lists { 0 };
    std::thread first([&] { EXPECT_TRUE(open_actions()); });
    std::thread second([&] { EXPECT_TRUE(open_actions()); });
    first.join();
    second.join();
    (void)cookie_lists;
    EXPECT_EQ(main->set_cookies, (std::vector<std::string> { "JWT", "COMPUTER_APP" }))
        << "the second finds the first one's cookies current";
    EXPECT_EQ(main->navigations.size(), 2u);
}

TEST_F(WindowsTest, DeletingBackendCookiesGoesOnPastAFailure)
{
    main->jar = { jwt_cookie("t", 1), computer_app_cookie(), Cookie { .name = "c", .domain = "backend.test" } };
    main->failing = { "delete_cookie COMPUTER_APP" };
    delete_backend_cookies(app());
    EXPECT_EQ(main->deleted_cookies, (std::vector<std::string> { "JWT", "c" }));
    EXPECT_EQ(messages().back(),
        "Failed to delete cookie COMPUTER_APP: Failed to delete the cookie COMPUTER_APP: the fake was told to fail");
}

TEST_F(WindowsTest, HidingCancelsARunningSignInOnly)
{
    main->visible = true;
    main->shown_url = "https://backend.test/device?code=1";
    hide_main_window(app());
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->navigations.empty()) << "no sign-in ran";

    auth().login_running = true;
    auto const counter = auth().login_counter.load();
    main->visible = true;
    hide_main_window(app());
    EXPECT_FALSE(auth().login_running);
    EXPECT_EQ(auth().login_counter, counter + 1);
    ASSERT_EQ(main->navigations.size(), 1u);
    EXPECT_EQ(main->navigations[0], framework::page_url("login"));
}

TEST_F(WindowsTest, CloseHidesAndFocusIsRecorded)
{
    main->visible = true;
    framework::WindowEvent close = framework::CloseRequested {};
    on_main_window_event(app(), *main, close);
    EXPECT_TRUE(std::get<framework::CloseRequested>(close).prevented);
    EXPECT_FALSE(main->visible);

    framework::WindowEvent lost = framework::FocusChanged { .focused = false };
    on_main_window_event(app(), *main, lost);
    EXPECT_TRUE(main_window_unfocused_since());
    framework::WindowEvent gained = framework::FocusChanged { .focused = true };
    on_main_window_event(app(), *main, gained);
    EXPECT_FALSE(main_window_unfocused_since());
}

TEST_F(WindowsTest, OpeningReloadsOnlyAHiddenBackendPage)
{
    struct Case {
        std::string url;
        bool visible;
        int reloads;
    };
    for (auto const& c : std::vector<Case> {
             { "https://backend.test/actions", false, 1 },
             { "https://backend.test/actions", true, 0 },
             { framework::page_url("error"), false, 0 },
         }) {
        SCOPED_TRACE(c.url);
        main->shown_url = c.url;
        main->visible = c.visible;
        main->reloads = 0;
        open_main_window(app());
        EXPECT_TRUE(main->visible);
        EXPECT_EQ(main->reloads, c.reloads);
    }
    reload_main_window(app());
    EXPECT_EQ(main->reloads, 0) << "a program screen is never reloaded";
}

TEST_F(WindowsTest, ShowScreenAndShowsScreen)
{
    auto& state = navigation_state();
    state.take_screen_requested();
    show_screen(app(), Screen::Error);
    EXPECT_EQ(main->shown_url, std::string(framework::app_origin) + "/index.html#/error");
    EXPECT_FALSE(state.take_screen_requested()) << "a change of fragment asks no filter, so nothing is announced";
    main->shown_url = "https://backend.test/actions";
    show_screen(app(), Screen::Error);
    EXPECT_TRUE(state.take_screen_requested());
    EXPECT_TRUE(shows_screen(app(), Screen::Error));
    EXPECT_FALSE(shows_screen(app(), Screen::Login));

    main->shown_url = framework::page_url("permissions");
    show_screen(app(), Screen::Login);
    EXPECT_TRUE(shows_screen(app(), Screen::Permissions)) << "the permissions screen waits";

    main->shown_url = "https://backend.test/x#/error";
    EXPECT_FALSE(shows_screen(app(), Screen::Error));

    frame.windows_by_label.clear();
    show_screen(app(), Screen::Login);
    EXPECT_EQ(messages().back(), "Can't show screen login: no main window");
}

TEST_F(WindowsTest, SettingsWindowIsBuiltOnceAndOwnedByAVisibleMain)
{
    main->visible = true;
    open_settings_window(app());
    open_settings_window(app());
    ASSERT_EQ(frame.built.size(), 1u);
    auto const& options = frame.built[0];
    EXPECT_EQ(options.label, "settings");
    EXPECT_EQ(options.url, framework::page_url("proxy"));
    EXPECT_EQ(options.title, "Proxy instellingen");
    EXPECT_EQ(options.inner_size, (framework::LogicalSize { 440, 520 }));
    EXPECT_FALSE(options.resizable);
    EXPECT_EQ(options.owner, "main");

    frame.windows_by_label.erase("settings");
    main->visible = false;
    open_settings_window(app());
    EXPECT_EQ(frame.built.back().owner, "");
}

TEST_F(WindowsTest, ClosingTheInstallWindowExits)
{
    auto install = frame.add("install", framework::page_url("install"));
    framework::WindowEvent moved = framework::Moved {};
    on_install_window_closed(app(), *install, moved);
    EXPECT_TRUE(frame.exit_requests.empty());
    framework::WindowEvent close = framework::CloseRequested {};
    on_install_window_closed(app(), *install, close);
    EXPECT_FALSE(std::get<framework::CloseRequested>(close).prevented);
    EXPECT_EQ(frame.exit_requests, std::vector<int> { 0 });
    EXPECT_EQ(messages().back(), "The install window was closed, exiting");
}

TEST_F(WindowsTest, PendingUpdateTable)
{
    test::TempFolder folder;
    struct Case {
        std::string name;
        std::string stored;
        bool after_automatic_update;
        std::optional<std::string> message;
        std::string left;
    };
    for (auto const& c : std::vector<Case> {
             { "reached", R"({"from":"2.0.7","to":"2.0.8","isAutomatic":true})", true, "Updated from 2.0.7 to 2.0.8",
                 "null" },
             { "by hand", R"({"from":"2.0.7","to":"2.0.8","isAutomatic":false})", false, "Updated from 2.0.7 to 2.0.8",
                 "null" },
             { "failed", R"({"from":"2.0.7","to":"2.0.9","isAutomatic":true})", false,
                 "Update from 2.0.7 to 2.0.9 failed: this is version 2.0.8", "null" },
             { "null", "null", false, std::nullopt, "null" },
             { "other shape", R"({"from":"2.0.7"})", false, std::nullopt, R"({"from":"2.0.7"})" },
         }) {
        SCOPED_TRACE(c.name);
        auto const file = folder.path() / (c.name + ".json");
        std::ofstream(file) << R"({"pendingUpdate":)" << c.stored << "}";
        auto& store = settings::open_store(file);
        auto const before = messages().size();
        EXPECT_EQ(app::confirm_pending_update(store, "2.0.8"), c.after_automatic_update);
        auto const all = messages();
        if (c.message)
            EXPECT_EQ(all.back(), *c.message);
        else
            EXPECT_EQ(all.size(), before);
        EXPECT_EQ(store.value("pendingUpdate")->dump(), c.left);
    }
}

} // namespace
} // namespace larkspire::windows
