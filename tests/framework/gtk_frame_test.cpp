// The frame on the real desktop: GTK windows with WebKit web views on the test session's X display, pages served
// from the app's scheme, the command bridge from both sides, cookies, the event loop and its exit, and a second
// start of the real executable. Each test drives the frame from a thread of its own while the frame's loop runs
// on the main thread, as the agent's threads do.
#include "platform/linux/gtk_app_frame.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/webview_hooks.h"
#include "base/build_settings.h"
#include "base/encoding.h"
#include "framework/app_scheme.h"
#include "framework/deep_link.h"
#include "http/backend.h"
#include "support/driven_frame.h"
#include "support/screen_capture.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"
#include "x11_close_request.h"

namespace larkspire::framework {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bound for waits that only a fault reaches: WebKit under the sanitizers and a loaded machine is slow to load.
constexpr auto timeout = 60s;

std::span<unsigned char const> bytes_of(std::string_view text)
{
    return { reinterpret_cast<unsigned char const*>(text.data()), text.size() };
}

// The test's own pages: a solid colour to find on the screen, and a script that calls, reports and answers events.
constexpr std::string_view test_index = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="./test.css"><script defer src="./test.js"></script>
</head><body></body></html>)";
constexpr std::string_view test_style = "html, body { margin: 0; height: 100%; background: #10c020; }";
constexpr std::string_view test_script = R"((function () {
    var bridge = window.__larkspire;
    if (!bridge) return;
    bridge.listen("ping", function (payload) { bridge.invoke("pong", payload); });
    bridge.invoke("echo", { value: 42, route: location.hash }).then(function (answer) {
        return bridge.invoke("report", { answer: answer });
    }).then(function () {
        return bridge.invoke("forbidden", {});
    }).catch(function (refusal) {
        bridge.invoke("report", { refused: refusal });
    });
})();)";
EmbeddedFile const test_pages[] = {
    { "index.html", bytes_of(test_index) },
    { "test.css", bytes_of(test_style) },
    { "test.js", bytes_of(test_script) },
};

// A page of another origin that tries the app's channel directly and tells the server what it got.
constexpr std::string_view foreign_page = R"(<!doctype html><html><body><script>
function report(text) { fetch("/report?" + encodeURIComponent(text)); }
report("bridge:" + typeof window.__larkspire);
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.larkspire;
if (!handler) report("no handler");
else handler.postMessage({ command: "echo", args: {} }).then(
    function (answer) { report("answer:" + JSON.stringify(answer)); },
    function (error) { report("rejected:" + error); });
</script></body></html>)";

constexpr std::string_view download_body = "%PDF-1.4 a report";

// HTTP/1.0 on 127.0.0.1, an ephemeral port: serves the foreign page and a download, and keeps what pages report.
class LocalServer {
public:
    LocalServer()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(m_socket, 16) != 0
            || ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the test server can't listen");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    LocalServer(LocalServer const&) = delete;
    LocalServer& operator=(LocalServer const&) = delete;
    ~LocalServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_socket);
    }

    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", m_port, path); }
    std::vector<std::string> reports() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // The paths of the requests for pages (all but the reports), in order.
    std::vector<std::string> pages() const
    {
        std::lock_guard lock(m_mutex);
        return m_pages;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd ready { .fd = m_socket, .events = POLLIN, .revents = 0 };
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            int const client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // WebKit opens connections ahead of need that never carry a request.
            timeval const patience { .tv_sec = 0, .tv_usec = 200000 };
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof(patience));
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto const count = ::recv(client, buffer, sizeof(buffer), 0);
                if (count <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(count));
            }
            auto const end = request.find(' ', 4);
            if (!request.starts_with("GET ") || end == std::string::npos) {
                ::close(client);
                continue;
            }
            auto const path = request.substr(4, end - 4);
            std::string body(foreign_page);
            std::string type = "Content-Type: text/html\r\n";
            if (path.starts_with("/report?")) {
                auto text = percent_decode(path.substr(8));
                std::lock_guard lock(m_mutex);
                m_reports.push_back(text ? *text : path);
                body.clear();
            } else {
                std::lock_guard lock(m_mutex);
                m_pages.push_back(path);
            }
            if (path == "/report.pdf") {
                body = std::string(download_body);
                type = "Content-Type: application/octet-stream\r\n"
                       "Content-Disposition: attachment; filename=\"report.pdf\"\r\n";
            } else if (path == "/slow") {
                // A page that is shown long before it has finished loading.
                body = R"(<!doctype html><html><body><img src="/slow.png"></body></html>)";
            } else if (path == "/slow.png") {
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                body.clear();
            }
            auto const response = fmt::format(
                "HTTP/1.0 200 OK\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", type, body.size(), body);
            ::send(client, response.data(), response.size(), MSG_NOSIGNAL);
            ::close(client);
        }
    }

    int m_socket = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop { false };
    mutable std::mutex m_mutex;
    std::vector<std::string> m_reports;
    std::vector<std::string> m_pages;
    std::thread m_thread;
};

// A loopback port that was free a moment ago: connections to it are refused.
std::uint16_t closed_port()
{
    int const probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), length);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

// What the pages called, in order, as "command arguments".
class Calls {
public:
    InvokeHandler handler()
    {
        return [this](AppHandle const&, Invoke invoke) {
            {
                std::lock_guard lock(m_mutex);
                m_seen.push_back(fmt::format("{} {} {}", invoke.window_label, invoke.command, invoke.arguments.dump()));
            }
            invoke.reply(nlohmann::ordered_json(invoke.arguments));
        };
    }
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    bool wait_for(std::string const& call) const
    {
        return test::wait_until(
            [&] {
                auto const all = seen();
                return std::ranges::find(all, call) != all.end();
            },
            timeout);
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_seen;
};

// What the run-event handler saw, as "requested 3", "requested none" or "exit".
struct RunEvents {
    std::mutex mutex;
    std::vector<std::string> seen;
    int prevent_first = 0;

    RunEventHandler handler()
    {
        return [this](AppHandle const&, RunEvent& event) {
            std::lock_guard lock(mutex);
            if (auto* request = std::get_if<ExitRequested>(&event)) {
                seen.push_back(request->code ? fmt::format("requested {}", *request->code) : "requested none");
                if (prevent_first > 0) {
                    --prevent_first;
                    request->prevent_exit();
                }
            } else {
                seen.push_back("exit");
            }
        };
    }
};

class GtkFrame : public test::DrivenFrameTest {
protected:
    // Builds the frame with the test pages (unless given others) and runs it (see run_driven).
    int run(std::function<void()> drive, Context context = test_context())
    {
        m_frame->set_invoke_handler(m_calls.handler());
        return test::run_driven(*m_frame, std::move(context), m_events.handler(), std::move(drive));
    }

    static Context test_context()
    {
        return {
            .config = {},
            .pages = test_pages,
            .bridge_script = embedded_bridge_script(),
            .grants = { { .windows = { "test*" }, .commands = { "echo", "report", "pong" } } },
        };
    }

    std::shared_ptr<WebWindow> build_test_window(WindowOptions options = {})
    {
        if (options.label.empty())
            options.label = "test";
        if (options.url.empty())
            options.url = page_url("start");
        auto window = m_frame->build_window(std::move(options));
        EXPECT_TRUE(window) << window.error().message;
        return window ? *window : nullptr;
    }
    // A hidden test window that lets every navigation through, with the other hooks given.
    std::shared_ptr<WebWindow> build_hidden_window(WebViewHooks hooks)
    {
        hooks.on_navigation = [](NavigationRequest const&, NavigationDecision decision) { decision.allow(); };
        return build_test_window(
            { .label = "test", .url = page_url("start"), .visible = false, .hooks = std::move(hooks) });
    }

    Calls m_calls;
    RunEvents m_events;
};

TEST_F(GtkFrame, AWindowShowsItsPageWhereItWasPlaced)
{
    int const code = run([&] {
        auto window = build_test_window({
            .label = "test",
            .url = page_url("start"),
            .title = "Test",
            .inner_size = { 160, 120 },
            // Clear of where other tests' windows open: centred main windows, progress panels along the sides.
            .position = LogicalPosition { 880, 900 },
            .resizable = false,
            .decorations = false,
            .always_on_top = true,
            .skip_taskbar = true,
        });
        ASSERT_TRUE(window);
        ASSERT_TRUE(m_calls.wait_for(R"(test report {"answer":{"route":"#/start","value":42}})"));
        auto const id = window->native_id();
        ASSERT_TRUE(id) << id.error().message;
        Result<test::ScreenCapture> shown = failure("capture the window", "not yet");
        bool const painted = test::wait_until(
            [&] {
                shown = test::capture_window(m_folder.path(), *id);
                return shown && shown->width == 160 && shown->height == 120
                    && shown->pixel(80, 60) == std::array<int, 3> { 0x10, 0xc0, 0x20 }
                && shown->pixel(159, 119) == std::array<int, 3> { 0x10, 0xc0, 0x20 };
            },
            timeout);
        EXPECT_TRUE(painted) << (shown ? fmt::format("{}", fmt::join(shown->pixel(80, 60), " "))
                                       : shown.error().message);
        EXPECT_EQ(window->outer_position(), (PhysicalPosition { 880, 900 }));
        EXPECT_EQ(window->inner_size(), (PhysicalSize { 160, 120 }));
        EXPECT_EQ(window->scale_factor(), 1.0);
        EXPECT_EQ(window->is_visible(), true);
        EXPECT_EQ(window->url(), "larkspire-app://localhost/index.html#/start");
        EXPECT_EQ(m_frame->find_window("test"), window);

        ASSERT_TRUE(window->set_outer_position({ 700, 880 }));
        ASSERT_TRUE(window->set_inner_size({ 200, 150 }));
        EXPECT_TRUE(test::wait_until(
            [&] {
                return window->outer_position() == PhysicalPosition { 700, 880 };
            },
            timeout));
        EXPECT_TRUE(test::wait_until([&] { return window->inner_size() == PhysicalSize { 200, 150 }; }, timeout));
        ASSERT_TRUE(window->hide());
        EXPECT_EQ(window->is_visible(), false);
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkFrame, TheMenuBarsAcceleratorsReachTheMenuHandlerAlsoWithTheBrowserShortcutsOff)
{
    std::mutex mutex;
    std::vector<std::string> chosen;
    m_frame->set_menu_event_handler([&](AppHandle const&, std::string const& item) {
        std::lock_guard lock(mutex);
        chosen.push_back(item);
    });
    int const code = run([&] {
        auto window = build_test_window({ .label = "test",
            .url = page_url("start"),
            .title = "Menu",
            .inner_size = { 320, 200 },
            .position = LogicalPosition { 400, 700 },
            .visible = false });
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->disable_browser_shortcuts());
        Menu const menu { {
            { Submenu { "&Bestand", true,
                { { MenuItem { "quit", "&Afsluiten", true, "CmdOrCtrl+Q" } },
                    { MenuItem { "off", "&Uit", false, "CmdOrCtrl+U" } } } } },
            { Submenu { "&Weergave", true,
                { { MenuItem { "reload", "&Herladen", true, "F5" } }, { MenuSeparator {} },
                    { CheckMenuItem { "check", "&Aan", true, true } } } } },
        } };
        ASSERT_TRUE(window->set_menu(menu));
        // Set twice, the second time shown: the second replaces the first, accelerators too.
        ASSERT_TRUE(window->show());
        ASSERT_TRUE(window->set_menu(menu));
        auto const id = window->native_id();
        ASSERT_TRUE(id);
        // The page is still drawn below the menu bar.
        Result<test::ScreenCapture> shown = failure("capture the window", "not yet");
        EXPECT_TRUE(test::wait_until(
            [&] {
                shown = test::capture_window(m_folder.path(), *id);
                return shown && shown->pixel(160, 190) == std::array<int, 3> { 0x10, 0xc0, 0x20 }
                && shown->pixel(160, 5) != std::array<int, 3> { 0x10, 0xc0, 0x20 };
            },
            timeout));
        ASSERT_TRUE(window->focus());
        for (auto const* keys : { "ctrl+q", "ctrl+u", "F5" }) {
            test::SpawnedProcess key({ .program = "/usr/bin/xdotool",
                .argv = { "xdotool", "windowfocus", "--sync", fmt::format("{}", *id), "key", keys },
                .environment = {} });
            key.wait_for_exit(10s);
        }
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return chosen.size() >= 2;
            },
            timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    // The disabled item's accelerator does nothing.
    EXPECT_EQ(chosen, (std::vector<std::string> { "quit", "reload" }));
}

TEST_F(GtkFrame, TheEmbeddedStartPageRendersAndResumesTheSignIn)
{
    auto context = test_context();
    context.pages = embedded_pages();
    context.grants
        = { { .windows = { "main" }, .commands = { "resume_auth", "get_login_status", "get_proxy_status" } } };
    int const code = run(
        [&] {
            auto window = build_test_window({
                .label = "main",
                .url = page_url("start"),
                .title = "Larkspire",
                .inner_size = { 800, 600 },
                .position = LogicalPosition { 0, 0 },
            });
            ASSERT_TRUE(window);
            EXPECT_TRUE(m_calls.wait_for("main resume_auth {}"));
            auto const id = window->native_id();
            ASSERT_TRUE(id);
            // The page's own text and spinner on the window's background.
            EXPECT_TRUE(test::wait_until(
                [&] {
                    auto shown = test::capture_window(m_folder.path(), *id);
                    return shown && shown->width == 800 && !shown->is_uniform();
                },
                timeout));
            m_frame->request_exit(0);
        },
        std::move(context));
    EXPECT_EQ(code, 0);
}

TEST_F(GtkFrame, TheBridgeAnswersTheAppsPagesWithinTheirGrantsAndRefusesOtherOrigins)
{
    LocalServer server;
    int const code = run([&] {
        // The app's page: its granted calls are answered, the others refused with a text it can show.
        auto own = build_test_window({ .label = "test", .url = page_url("login"), .visible = false });
        ASSERT_TRUE(own);
        EXPECT_TRUE(m_calls.wait_for(R"(test report {"answer":{"route":"#/login","value":42}})"));
        EXPECT_TRUE(
            m_calls.wait_for(R"(test report {"refused":"The command forbidden is not allowed in the window test"})"));

        // A page of another origin in a window whose navigation hook lets it in.
        std::vector<std::string> navigations;
        std::mutex navigations_mutex;
        auto foreign = build_test_window({
            .label = "test-foreign",
            .url = server.url("/"),
            .visible = false,
            .hooks = { .on_navigation =
                           [&](NavigationRequest const& request, NavigationDecision decision) {
                               {
                                   std::lock_guard lock(navigations_mutex);
                                   navigations.push_back(request.url);
                               }
                               // Answered later, from another thread, as a pin check would.
                               std::thread([decision] { decision.allow(); }).detach();
                           } },
        });
        ASSERT_TRUE(foreign);
        auto const reported = [&](std::string const& text) {
            auto const all = server.reports();
            return std::ranges::find(all, text) != all.end();
        };
        EXPECT_TRUE(test::wait_until(
            [&] { return reported(R"(answer:{"error":"Calls are accepted only from the app's own pages"})"); },
            timeout))
            << fmt::format("{}", fmt::join(server.reports(), "\n"));
        EXPECT_TRUE(reported("bridge:undefined"));
        {
            std::lock_guard lock(navigations_mutex);
            EXPECT_EQ(navigations, std::vector<std::string> { server.url("/") });
        }
        // Events never reach it either; the app's page gets them.
        m_frame->emit("ping", { { "n", 1 } });
        EXPECT_TRUE(m_calls.wait_for(R"(test pong {"n":1})"));

        // A window without a navigation hook stays on the app's pages: the server never sees its request.
        ASSERT_TRUE(own->navigate(server.url("/?from=own")));
        ASSERT_TRUE(own->navigate(page_url("error")));
        EXPECT_TRUE(test::wait_until([&] { return own->url() == page_url("error"); }, timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    for (auto const& call : m_calls.seen())
        EXPECT_FALSE(call.starts_with("test-foreign")) << call;
    EXPECT_EQ(server.reports().size(), 2u);
    EXPECT_EQ(server.pages(), std::vector<std::string> { "/" });
}

TEST_F(GtkFrame, ADownloadGoesWhereItsHookSaysAndFailedLoadsSayWhetherTheyWereCancelled)
{
    LocalServer server;
    std::mutex mutex;
    std::vector<std::string> suggested;
    std::optional<DownloadEnd> ended;
    std::vector<LoadFailure> failures;
    auto const destination = m_folder / "saved.pdf";
    auto const closed_url = fmt::format("http://127.0.0.1:{}/", closed_port());
    int const code = run([&] {
        auto window = build_hidden_window({
            .on_download_start = [&](DownloadRequest const& request) -> std::optional<fs::path> {
                std::lock_guard lock(mutex);
                suggested.push_back(fmt::format("{} {}", request.url, request.suggested_file_name));
                return destination;
            },
            .on_download_end =
                [&](DownloadEnd const& end) {
                    std::lock_guard lock(mutex);
                    ended = end;
                },
            .on_load_failure =
                [&](LoadFailure const& failure) {
                    std::lock_guard lock(mutex);
                    failures.push_back(failure);
                },
            .verify_certificate = windows::verify_backend_certificate,
        });
        ASSERT_TRUE(window);
        ASSERT_TRUE(window->navigate(server.url("/report.pdf")));
        ASSERT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return ended.has_value();
            },
            timeout));
        // A port nobody listens on: a failure of its own, not a cancelled load.
        ASSERT_TRUE(window->navigate(closed_url));
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return std::ranges::any_of(failures, [](auto const& failure) { return !failure.cancelled; });
            },
            timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(suggested, std::vector<std::string> { server.url("/report.pdf") + " report.pdf" });
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->succeeded) << ended->error;
    EXPECT_EQ(ended->url, server.url("/report.pdf"));
    EXPECT_EQ(ended->path, destination);
    EXPECT_EQ(test::read_text_file(destination), download_body);
    // The download ended the page load it came from: that load counts as cancelled.
    ASSERT_FALSE(failures.empty());
    for (auto const& failure : failures)
        EXPECT_EQ(failure.cancelled, failure.url == server.url("/report.pdf")) << failure.url << ": " << failure.error;
    EXPECT_EQ(failures.back().url, closed_url);
}

TEST_F(GtkFrame, AFinishedLoadNamesItsOwnPageAlsoWhenTheNextNavigationHasBegun)
{
    LocalServer server;
    std::mutex mutex;
    std::vector<std::string> started;
    std::vector<std::string> finished;
    int const code = run([&] {
        auto window = build_hidden_window({
            .on_page_load =
                [&](PageLoad const& load) {
                    std::lock_guard lock(mutex);
                    (load.stage == LoadStage::Finished ? finished : started).push_back(load.url);
                },
        });
        ASSERT_TRUE(window);
        ASSERT_TRUE(m_calls.wait_for(R"(test report {"answer":{"route":"#/start","value":42}})"));
        ASSERT_TRUE(window->navigate(server.url("/slow")));
        // The page shows and waits for its image when the window is sent on: the web view already reports the
        // next page's URL while the slow one ends, and may not have told of its commit yet.
        ASSERT_TRUE(test::wait_until(
            [&] {
                auto const pages = server.pages();
                std::lock_guard lock(mutex);
                return std::ranges::find(pages, "/slow.png") != pages.end()
                    && std::ranges::find(started, server.url("/slow")) != started.end();
            },
            timeout));
        ASSERT_TRUE(window->navigate(page_url("error")));
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return !finished.empty() && finished.back() == page_url("error");
            },
            timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(finished, (std::vector<std::string> { page_url("start"), server.url("/slow"), page_url("error") }));
}

// The test backend's certificate chains to the developer CA only: a developer build accepts it when its key is
// the pinned one, and a wrong pin leaves the TLS error standing. The wrong pin goes first, since the web context
// keeps a certificate it has accepted.
TEST_F(GtkFrame, ADeveloperBuildAcceptsTheBackendsCertificateOnlyWithTheCaAndThePin)
{
    ASSERT_TRUE(build_settings().developer_build) << "the dev preset configures developer builds";
    auto started = test::TestBackend::start();
    ASSERT_TRUE(started) << started.error().message;
    auto const& backend = **started;
    auto settings = backend.backend();
    ASSERT_TRUE(settings) << settings.error().message;
    auto wrong = *settings;
    wrong.backend_pin = std::string(64, '0');
    auto const actions = backend.url("localhost", "/actions?version=1");
    std::mutex mutex;
    std::vector<LoadFailure> failures;
    auto actions_gets = [&] {
        auto records = backend.requests("method=GET&path=/actions");
        EXPECT_TRUE(records) << records.error().message;
        return records ? records->size() : 0u;
    };
    int const code = run([&] {
        auto window = build_hidden_window({
            .on_load_failure =
                [&](LoadFailure const& failure) {
                    std::lock_guard lock(mutex);
                    failures.push_back(failure);
                },
            .verify_certificate = windows::verify_backend_certificate,
        });
        ASSERT_TRUE(window);
        http::set_backend(wrong);
        ASSERT_TRUE(window->navigate(actions));
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return std::ranges::any_of(failures, [&](auto const& failure) { return failure.url == actions; });
            },
            timeout));
        EXPECT_EQ(actions_gets(), 0u);

        http::set_backend(*settings);
        ASSERT_TRUE(window->navigate(actions));
        EXPECT_TRUE(test::wait_until([&] { return actions_gets() > 0; }, timeout));
        EXPECT_TRUE(test::wait_until([&] { return window->url().value_or("") == actions; }, timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.front().url, actions);
    // The accepted page loaded once: no second failure of it.
    EXPECT_EQ(std::ranges::count_if(failures, [&](auto const& failure) { return failure.url == actions; }), 1);
}

TEST_F(GtkFrame, CookiesAreSetListedForTheirUrlAndDeleted)
{
    int const code = run([&] {
        auto window = build_test_window({ .label = "test", .url = page_url("start"), .visible = false });
        ASSERT_TRUE(window);
        Cookie const jwt { .name = "JWT",
            .value = "token",
            .domain = "app.example.com",
            .path = "/",
            .secure = true,
            .http_only = true,
            .expires = 4102444800,
            .same_site = std::nullopt };
        Cookie const marker { .name = "COMPUTER_APP",
            .value = "true",
            .domain = "app.example.com",
            .path = "/",
            .secure = true,
            .http_only = false,
            .expires = std::nullopt,
            .same_site = std::nullopt };
        ASSERT_TRUE(window->set_cookie(jwt));
        ASSERT_TRUE(window->set_cookie(marker));

        auto const names = [&](std::string const& url) {
            std::vector<std::string> found;
            auto cookies = window->cookies(url);
            EXPECT_TRUE(cookies) << cookies.error().message;
            for (auto const& cookie : cookies.value_or(std::vector<Cookie> {}))
                found.push_back(fmt::format("{}={}{}{}", cookie.name, cookie.value, cookie.http_only ? " httponly" : "",
                    cookie.expires ? fmt::format(" {}", *cookie.expires) : ""));
            std::ranges::sort(found);
            return found;
        };
        EXPECT_EQ(names("https://app.example.com/actions?version=2"),
            (std::vector<std::string> { "COMPUTER_APP=true", "JWT=token httponly 4102444800" }));
        // Secure cookies never go to plain http, nor cookies of a host to another host.
        EXPECT_TRUE(names("http://app.example.com/").empty());
        EXPECT_TRUE(names("https://other.example.com/").empty());

        auto listed = window->cookies("https://app.example.com/");
        ASSERT_TRUE(listed);
        for (auto const& cookie : *listed) {
            if (cookie.name == "JWT") {
                ASSERT_TRUE(window->delete_cookie(cookie));
            }
        }
        EXPECT_EQ(names("https://app.example.com/"), std::vector<std::string> { "COMPUTER_APP=true" });
        Cookie expired = jwt;
        expired.expires = std::numeric_limits<std::int64_t>::max();
        EXPECT_FALSE(window->set_cookie(expired));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
}

TEST_F(GtkFrame, WorkPostedFromAnyThreadRunsOnTheLoopAndAnExitCanBePreventedOrGoAhead)
{
    auto const loop_thread = std::this_thread::get_id();
    std::atomic<bool> posted_on_loop { false };
    m_events.prevent_first = 1;
    int const code = run([&] {
        auto window = build_test_window({ .label = "test", .url = page_url("start"), .visible = false });
        ASSERT_TRUE(window);
        m_frame->post([&] { posted_on_loop = std::this_thread::get_id() == loop_thread; });
        m_frame->request_exit(7);
        m_frame->request_exit(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(posted_on_loop);
    EXPECT_EQ(m_events.seen, (std::vector<std::string> { "requested 7", "requested 3", "exit" }));
    // The exit destroyed the windows before the Exit event.
    EXPECT_EQ(m_frame->find_window("test"), nullptr);
}

TEST_F(GtkFrame, ACloseRequestCanBePreventedAndClosingTheLastWindowAsksToExit)
{
    m_events.prevent_first = 1; // The exit asked for when the last window is gone.
    int const code = run([&] {
        std::atomic<int> close_requests { 0 };
        std::atomic<bool> destroyed { false };
        auto window = build_test_window({
            .label = "test",
            .url = page_url("start"),
            .inner_size = { 120, 90 },
            .position = LogicalPosition { 1600, 40 },
            .on_event =
                [&](WebWindow&, WindowEvent& event) {
                    if (auto* close = std::get_if<CloseRequested>(&event)) {
                        if (++close_requests == 1)
                            close->prevent_close();
                    } else if (std::holds_alternative<Destroyed>(event)) {
                        destroyed = true;
                    }
                },
        });
        ASSERT_TRUE(window);
        auto const id = window->native_id();
        ASSERT_TRUE(id);
        ASSERT_TRUE(test::ask_to_close(*id));
        ASSERT_TRUE(test::wait_until([&] { return close_requests == 1; }, timeout));
        EXPECT_EQ(window->is_visible(), true);
        EXPECT_EQ(m_frame->find_window("test"), window);

        ASSERT_TRUE(test::ask_to_close(*id));
        ASSERT_TRUE(test::wait_until([&] { return destroyed.load(); }, timeout));
        EXPECT_EQ(m_frame->find_window("test"), nullptr);
        auto const gone = window->show();
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().message, "Failed to show the window: the window test is closed");
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(m_events.mutex);
                return !m_events.seen.empty();
            },
            timeout));
        m_frame->request_exit(5);
    });
    EXPECT_EQ(code, 5);
    EXPECT_EQ(m_events.seen, (std::vector<std::string> { "requested none", "requested 5", "exit" }));
}

TEST_F(GtkFrame, ASecondStartHandsItsCommandLineToTheFirstAndEnds)
{
    auto const data_home = m_folder / "xdg-data";
    // The first agent: this frame, on the folder where the real executable looks.
    auto frame = platform::linux::open_gtk_app_frame({
        .arguments = { "agent" },
        .working_folder = "/",
        .app_data_folder = data_home / build_settings().identifier,
    });
    ASSERT_TRUE(frame) << frame.error().message;
    m_frame = std::move(*frame);

    std::mutex mutex;
    std::vector<std::string> second_starts;
    std::vector<std::string> deep_links;
    m_frame->register_plugin(SingleInstancePlugin {
        .on_second_start = [&](AppHandle const&, std::vector<std::string> arguments, std::string) {
            std::lock_guard lock(mutex);
            second_starts.push_back(fmt::format("{}", fmt::join(arguments.begin() + 1, arguments.end(), " ")));
        } });
    m_frame->register_plugin(DeepLinkPlugin { .schemes = { "larkspire" } });
    m_frame->listen(std::string(deep_link_event), [&](nlohmann::json const& payload) {
        std::lock_guard lock(mutex);
        deep_links.push_back(payload.dump());
    });

    int const code = run([&] {
        for (std::vector<std::string> arguments :
            { std::vector<std::string> { "larkspire", "larkspire://open?from=test" },
                std::vector<std::string> { "larkspire", "larkspire://open", "--more" } }) {
            auto const errors = m_folder / "second-start.txt";
            test::SpawnedProcess second({
                .program = LARKSPIRE_BINARY,
                .argv = arguments,
                .environment = { { "XDG_DATA_HOME", data_home.string() }, { "HOME", m_folder.path().string() },
                    { std::string(developer_config_variable), std::nullopt } },
                .standard_error = errors,
            });
            EXPECT_EQ(second.wait_for_exit(timeout), 0) << test::read_text_file(errors);
        }
        EXPECT_TRUE(test::wait_until(
            [&] {
                std::lock_guard lock(mutex);
                return second_starts.size() == 2 && !deep_links.empty();
            },
            timeout));
        m_frame->request_exit(0);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(second_starts, (std::vector<std::string> { "larkspire://open?from=test", "larkspire://open --more" }));
    EXPECT_EQ(deep_links, std::vector<std::string> { R"(["larkspire://open?from=test"])" });
    EXPECT_EQ(m_frame->current_deep_link(), "larkspire://open?from=test");
    // The first agent holds the socket while it shuts down after its loop, and lets it go at its finish, before
    // a restart would start the new copy.
    auto const socket = data_home / build_settings().identifier / instance_socket_name;
    EXPECT_TRUE(fs::exists(socket));
    m_frame->finish(code);
    EXPECT_FALSE(fs::exists(socket));
}

} // namespace
} // namespace larkspire::framework
