#include "http/clients.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/try.h"
#include "http/backend.h"
#include "http/pin_check.h"
#include "http/user_agent.h"
#include "proxy/client_proxy.h"

namespace larkspire::http {

namespace {

using namespace std::chrono_literals;

struct Cache {
    std::mutex lock;
    std::map<TimeoutKey, Client> clients; // Guarded by lock.
    std::uint64_t generation = 0;         // Guarded by lock.
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

void add_loopback_hosts(ClientBuilder& builder)
{
    for (auto const& host : backend()->loopback_hosts)
        builder.loopback_host(host);
}

void add_user_agent(ClientBuilder& builder)
{
    // Before the entry point sets it, clients carry no user agent at all.
    if (auto text = user_agent(); !text.empty())
        builder.user_agent(std::string(text));
}

std::chrono::milliseconds milliseconds_rounded_up(std::chrono::nanoseconds duration)
{
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

Result<Client> build_for_key(AppHandle const& app, TimeoutKey const& key)
{
    auto builder = TRY(build_client(app));
    if (!key) {
        builder.connect_timeout(5s).read_timeout(5s).timeout(15s).max_redirects(10);
    } else {
        builder.connect_timeout(180s).read_timeout(milliseconds_rounded_up(*key)).timeout(1800s).max_redirects(0);
    }
    return builder.build();
}

} // namespace

Result<ClientBuilder> build_client(AppHandle const& app)
{
    ClientBuilder builder;
    auto tls = TRY(tls_config());
    add_user_agent(builder);
    builder.tls(std::move(tls)).https_only(true);
    if (auto proxy = TRY(proxy::client_proxy(app)))
        builder.proxy(std::move(*proxy));
    add_loopback_hosts(builder);
    return builder;
}

Result<Client> client(AppHandle const& app, TimeoutKey key)
{
    auto& shared = cache();
    while (true) {
        std::uint64_t generation;
        {
            std::lock_guard lock(shared.lock);
            if (auto found = shared.clients.find(key); found != shared.clients.end())
                return found->second;
            generation = shared.generation;
        }
        // Built outside the lock: reading the stored proxy may wait for its password.
        auto built = TRY(build_for_key(app, key));
        std::lock_guard lock(shared.lock);
        if (shared.generation != generation)
            continue; // The proxy changed meanwhile: build again with the one chosen now.
        auto [position, inserted] = shared.clients.try_emplace(key, std::move(built));
        return position->second;
    }
}

void rebuild_clients()
{
    {
        auto& shared = cache();
        std::lock_guard lock(shared.lock);
        ++shared.generation;
        shared.clients.clear();
    }
    forget_passed_origins();
}

std::uint64_t client_generation()
{
    auto& shared = cache();
    std::lock_guard lock(shared.lock);
    return shared.generation;
}

Result<> probe_backend(std::optional<std::string> const& proxy_url)
{
    ClientBuilder builder;
    auto tls = TRY(tls_config());
    add_user_agent(builder);
    builder.tls(std::move(tls)).https_only(true).max_redirects(0).connect_timeout(5s).timeout(15s);
    if (proxy_url)
        builder.proxy(*proxy_url);
    add_loopback_hosts(builder);
    auto probe = TRY(builder.build());

    SendFailure failure;
    auto response = probe.send(Request::head(backend()->base_url + "/"), failure);
    if ((response && response->status == 407) || failure.proxy_status == 407)
        return larkspire::error_text("the proxy asks for a login");
    if (!response)
        return std::unexpected(std::move(response).error());
    return {};
}

Result<std::string> fetch_proxy_script(std::string const& url)
{
    ClientBuilder builder;
    add_user_agent(builder);
    // An empty proxy is none at all, not even the environment's.
    builder.proxy("").connect_timeout(5s).timeout(15s).max_redirects(5);
    auto client = TRY(builder.build());
    auto request = Request::get(url);
    request.max_body_bytes = 1024 * 1024;
    auto response = TRY(client.send(request));
    if (!response.success())
        return failure("download the PAC script", fmt::format("the server answered {}", response.status));
    return std::move(response.body);
}

ClientBuilder configure_update_client(ClientBuilder builder, std::optional<TlsConfig> const& tls)
{
    add_user_agent(builder);
    if (tls)
        builder.tls(*tls).https_only(true);
    add_loopback_hosts(builder);
    builder.connect_timeout(180s).read_timeout(30s).timeout(1800s);
    return builder;
}

} // namespace larkspire::http
