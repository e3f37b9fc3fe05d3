// The agent's clients through real forward proxies: Debian's tinyproxy (open) and squid with a Basic login,
// both leaving from 127.0.0.2, to a test backend that takes connections from that address only.
#include <fstream>
#include <future>
#include <sstream>

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

// g++ 12 warns falsely that a coroutine frame is freed by a mismatched operator delete (GCC PR 109224).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "auth/token_endpoint.h"
#include "http/clients.h"
#include "proxy/client_proxy.h"
#include "proxy/lookup.h"
#include "proxy/proxy_settings.h"
#include "proxy/state.h"
#include "proxy_fixture.h"
#include "support/spawned_process.h"
#include "support/test_backend.h"
#include "ws/channel.h"
#include "ws/websocket_transport.h"

namespace larkspire::proxy::test {
namespace {

using namespace std::chrono_literals;
using larkspire::test::SpawnedProcess;
using larkspire::test::TempFolder;

std::uint16_t free_port()
{
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(
        context, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

// Whether process `pid` holds a socket listening on 127.0.0.1:`port`: a port picked free can be taken by another
// process before the proxy binds it, and then something else answers there.
bool listens(pid_t pid, std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    std::string const local = fmt::format("0100007F:{:04X}", port);
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        if (address == local && state == "0A")
            inode = node;
    }
    if (inode.empty())
        return false;
    std::error_code error;
    for (auto const& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error)) {
        if (std::filesystem::read_symlink(entry.path(), error).string() == "socket:[" + inode + "]")
            return true;
    }
    return false;
}

void write_file(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path) << text;
}

// The two proxies and the backend, once per test process.
struct Proxies {
    TempFolder folder;
    std::unique_ptr<larkspire::test::TestBackend> backend;
    std::uint16_t open_port = 0;
    std::uint16_t login_port = 0;
    std::unique_ptr<SpawnedProcess> tinyproxy;
    std::unique_ptr<SpawnedProcess> squid;
    std::string error;

    Proxies()
    {
        larkspire::test::TestBackendOptions options;
        options.extra_arguments = { "--only-from", "127.0.0.2" };
        auto started = larkspire::test::TestBackend::start(std::move(options));
        if (!started) {
            error = started.error().message;
            return;
        }
        backend = std::move(*started);
        // squid drops its rights to the user proxy, which must read the password file and write the logs.
        std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
        SpawnedProcess hash({ .program = "/bin/sh",
            .argv = { "sh", "-c",
                fmt::format(
                    "printf 'jan:%s\\n' \"$(openssl passwd -1 geheim)\" > '{}'", (folder / "passwd").string()) },
            .environment = {},
            .standard_input = "/dev/null",
            .standard_error = "/dev/null",
            .standard_output = {} });
        if (hash.wait_for_exit(60s) != 0) {
            error = "the password file wasn't written";
            return;
        }
        tinyproxy = start_listening(open_port, [&](std::uint16_t port) {
            write_file(folder / "tinyproxy.conf",
                fmt::format("Port {}\nListen 127.0.0.1\nBind 127.0.0.2\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                            "LogLevel Info\n",
                    port));
            return std::make_unique<SpawnedProcess>(larkspire::test::SpawnOptions { .program = "/usr/bin/tinyproxy",
                .argv = { "tinyproxy", "-d", "-c", (folder / "tinyproxy.conf").string() },
                .environment = {},
                .standard_input = "/dev/null",
                .standard_error = folder / "tinyproxy.log",
                .standard_output = folder / "tinyproxy.out" });
        });
        if (!tinyproxy) {
            error = "tinyproxy didn't start: " + larkspire::test::read_text_file(folder / "tinyproxy.log");
            return;
        }
        squid = start_listening(login_port, [&](std::uint16_t port) {
            write_file(folder / "squid.conf",
                fmt::format("http_port 127.0.0.1:{}\ntcp_outgoing_address 127.0.0.2\n"
                            "auth_param basic program /usr/lib/squid/basic_ncsa_auth {}\nauth_param basic realm test\n"
                            "acl login proxy_auth REQUIRED\nhttp_access allow login\nhttp_access deny all\n"
                            "cache deny all\ncache_mem 8 MB\npid_filename {}\ncache_log {}\naccess_log none\n"
                            "coredump_dir {}\nshutdown_lifetime 0 seconds\n",
                    port, (folder / "passwd").string(), (folder / "squid.pid").string(),
                    (folder / "cache.log").string(), folder.path().string()));
            return std::make_unique<SpawnedProcess>(larkspire::test::SpawnOptions { .program = "/usr/sbin/squid",
                .argv = { "squid", "-N", "-f", (folder / "squid.conf").string() },
                .environment = {},
                .standard_input = "/dev/null",
                .standard_error = folder / "squid.log",
                .standard_output = {} });
        });
        if (!squid)
            error = "squid didn't start: " + larkspire::test::read_text_file(folder / "cache.log");
    }
    std::string open_url() const { return fmt::format("http://127.0.0.1:{}", open_port); }

    // Starts a proxy on a free port until it is the one listening there; a proxy that finds its port taken ends.
    template <typename Start> static std::unique_ptr<SpawnedProcess> start_listening(std::uint16_t& port, Start start)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = free_port();
            std::unique_ptr<SpawnedProcess> process = start(port);
            bool const up = larkspire::test::wait_until(
                [&] { return listens(process->pid(), port) || process->wait_for_exit(0ms); }, 60s);
            if (up && !process->wait_for_exit(0ms))
                return process;
        }
        return nullptr;
    }
    // What squid wrote, for a failure that may be squid's.
    std::string squid_log() const { return "\nsquid: " + larkspire::test::read_text_file(folder / "cache.log"); }
};

Proxies& proxies()
{
    static Proxies instance;
    return instance;
}

class RealProxies : public ProxyTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(proxies().error.empty()) << proxies().error;
        auto used = proxies().backend->use();
        ASSERT_TRUE(used) << used.error().message;
        wired().backend_url = proxies().backend->origin();
        wired().password_wait = 10s;
        wired().neighbours.probe_backend = http::probe_backend;
        wired().neighbours.rebuild_clients = http::rebuild_clients;
        http::rebuild_clients();
    }
    void TearDown() override { http::rebuild_clients(); }

    void use_manual(std::uint16_t port, bool login, std::optional<std::string> password = std::nullopt)
    {
        ASSERT_TRUE(settings::save_proxy_settings(app,
            { .is_manual = true,
                .host = "127.0.0.1",
                .port = std::to_string(port),
                .is_auth_enabled = login,
                .username = login ? "jan" : "",
                .password = std::move(password) }));
    }
    Result<http::Response> get_page()
    {
        auto client = http::client(app);
        if (!client)
            return std::unexpected(client.error());
        return client->send(http::Request::get(proxies().backend->origin() + "/"));
    }
    // The WebSocket's upgrade through the proxy: the backend answers it (401 without a token).
    bool websocket_reaches_the_backend()
    {
        auto [sender, receiver] = ws::make_channel<ws::SupervisorEvent>();
        auto task = ws::start_websocket(
            *runtime, ws::websocket_options(app, [] { return std::optional<std::string>("not a token"); }), sender, 1);
        for (auto const deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
            if (auto event = receiver.try_receive()) {
                auto const* failed = std::get_if<ws::event::WebSocketFailed>(&*event);
                return failed != nullptr && failed->unauthorized;
            }
        }
        return false;
    }
    // The sign-in's token endpoint: a refresh grant for a pair the backend issued.
    bool token_endpoint_answers()
    {
        auto pair = proxies().backend->control("POST", "/tokens", nlohmann::json::object());
        if (!pair)
            return false;
        auto token = auth::request_token(app,
            { { "grant_type", "refresh_token" }, { "refresh_token", pair->at("refreshToken").get<std::string>() } },
            std::nullopt);
        return std::holds_alternative<auth::Token>(token);
    }
    std::size_t backend_requests()
    {
        auto records = proxies().backend->requests();
        return records ? records->size() : 0;
    }
};

TEST_F(RealProxies, TheBackendTakesOnlyConnectionsThroughAProxy)
{
    EXPECT_FALSE(get_page());
    EXPECT_FALSE(http::probe_backend(std::nullopt));
    EXPECT_EQ(backend_requests(), 0u);
}

TEST_F(RealProxies, RequestsTheTokenEndpointAndTheWebSocketThroughTheOpenProxy)
{
    start_runtime();
    use_manual(proxies().open_port, false);
    auto page = get_page();
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(token_endpoint_answers());
    EXPECT_TRUE(websocket_reaches_the_backend());
}

TEST_F(RealProxies, TheAuthenticatingProxyTakesTheStoredPasswordAndTellsAWrongOne)
{
    start_runtime();
    use_manual(proxies().login_port, true, "geheim");
    // A new process reads the password from the credential store.
    credentials.put("nl.larkspire.computerapp", "proxy_password", "geheim");
    auto page = get_page();
    ASSERT_TRUE(page) << page.error().message << proxies().squid_log();
    EXPECT_EQ(page->status, 200);
    EXPECT_TRUE(token_endpoint_answers());
    EXPECT_TRUE(websocket_reaches_the_backend());

    use_manual(proxies().login_port, true, "fout");
    EXPECT_FALSE(get_page());
    auto promise = std::make_shared<std::promise<LookupResult>>();
    auto future = promise->get_future();
    runtime->spawn(
        [](AppHandle app, std::shared_ptr<std::promise<LookupResult>> promise) -> boost::asio::awaitable<void> {
            promise->set_value(co_await lookup(app, LookupReason::ForUser));
        }(app, promise));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), LookupResult::Nothing);
    auto& state = proxy_state(app);
    std::lock_guard lock(state.lock);
    ASSERT_TRUE(state.status);
    EXPECT_TRUE(state.status->needs_login);
    EXPECT_TRUE(state.status->is_manual);
    EXPECT_TRUE(state.status->has_login);
}

TEST_F(RealProxies, TheLookupFindsThePacScriptsProxyWhenTheBackendIsUnreachable)
{
    start_runtime();
    wired().neighbours.fetch_script = http::fetch_proxy_script;
    auto put = proxies().backend->control("POST", "/proxy.pac",
        nlohmann::json { { "script",
            fmt::format(R"(function FindProxyForURL(url, host) {{
                return dnsDomainIs(host, "localhost") ? "PROXY 127.0.0.1:1; PROXY 127.0.0.1:{}; DIRECT" : "DIRECT"; }})",
                proxies().open_port) } });
    ASSERT_TRUE(put);
    system.set_automatic(
        platform::AutomaticProxyConfiguration { .pac_url = proxies().backend->control_url() + "/proxy.pac" });
    auto promise = std::make_shared<std::promise<LookupResult>>();
    auto future = promise->get_future();
    runtime->spawn(
        [](AppHandle app, std::shared_ptr<std::promise<LookupResult>> promise) -> boost::asio::awaitable<void> {
            promise->set_value(co_await lookup(app, LookupReason::AfterFailedConnection));
        }(app, promise));
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), LookupResult::Changed) << testing::PrintToString(messages());
    EXPECT_EQ(*client_proxy(app), std::optional<std::string>(proxies().open_url() + "/"));
    auto page = get_page();
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->status, 200);
}

} // namespace
} // namespace larkspire::proxy::test
