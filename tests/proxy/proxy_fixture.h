// An application with the proxy code's services over fakes: a settings store in a fresh folder, an in-memory
// credential store, a system proxy that the test sets, and neighbours that record what they were asked.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/app_handle.h"
#include "base/runtime.h"
#include "logs/log_fixture.h"
#include "platform/system_proxy.h"
#include "proxy/services.h"
#include "settings/settings.h"
#include "support/fake_credentials.h"

namespace larkspire::proxy::test {

class FakeSystemProxy final : public platform::SystemProxy {
public:
    std::optional<std::string> proxy_list(std::string_view) override
    {
        std::lock_guard lock(m_mutex);
        return m_list;
    }
    Result<platform::AutomaticProxyConfiguration> automatic_configuration() override
    {
        std::lock_guard lock(m_mutex);
        if (!m_automatic)
            return failure("read the proxy settings", "there are none");
        return *m_automatic;
    }
    void set_list(std::optional<std::string> list)
    {
        std::lock_guard lock(m_mutex);
        m_list = std::move(list);
    }
    void set_automatic(std::optional<platform::AutomaticProxyConfiguration> automatic)
    {
        std::lock_guard lock(m_mutex);
        m_automatic = std::move(automatic);
    }

private:
    std::mutex m_mutex;
    std::optional<std::string> m_list;
    std::optional<platform::AutomaticProxyConfiguration> m_automatic = platform::AutomaticProxyConfiguration {};
};

// What the neighbours were asked, in order.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::optional<std::string>> probes;
    void add(std::string name)
    {
        std::lock_guard lock(mutex);
        names.push_back(std::move(name));
    }
    std::vector<std::string> list()
    {
        std::lock_guard lock(mutex);
        return names;
    }
    std::size_t count(std::string_view name)
    {
        std::lock_guard lock(mutex);
        return static_cast<std::size_t>(std::ranges::count(names, name));
    }
};

class ProxyTest : public logs::test::LogTest {
protected:
    ProxyTest()
    {
        std::filesystem::create_directories(m_folder);
        app.set_settings_store_path(m_folder / "settings.json");
        Neighbours neighbours;
        neighbours.probe_backend = [this](std::optional<std::string> const& proxy) -> Result<> {
            {
                std::lock_guard lock(calls.mutex);
                calls.probes.push_back(proxy);
            }
            return probe(proxy);
        };
        neighbours.rebuild_clients = [this] { calls.add("rebuild_clients"); };
        neighbours.reconnect = [this](AppHandle const&) { calls.add("reconnect"); };
        neighbours.retry_after_connection_change = [this](AppHandle const&) { calls.add("retry"); };
        neighbours.send_connection_changed = [this](AppHandle const&) { calls.add("connection_changed"); };
        neighbours.is_connected = [this](AppHandle const&) { return connected.load(); };
        neighbours.cloud_mode = [this] { return cloud.load(); };
        neighbours.fetch_script = [this](std::string const& url) -> Result<std::string> {
            calls.add("fetch " + url);
            std::lock_guard lock(scripts_mutex);
            if (auto found = scripts.find(url); found != scripts.end())
                return found->second;
            return failure("download the PAC script", "not found");
        };
        app.manage<Services>(
            shared_credentials, system, "https://backend.test:8443", "nl.larkspire.computerapp", std::move(neighbours));
        wired().password_wait = std::chrono::milliseconds(300);
    }
    ~ProxyTest() override
    {
        credentials.release();
        if (runtime)
            runtime->stop();
        app.end();
    }

    Services& wired() { return app.state<Services>(); }
    // A runtime for the lookups.
    Runtime& start_runtime()
    {
        runtime = std::move(*Runtime::start());
        wired().runtime.store(runtime.get());
        return *runtime;
    }
    settings::SettingsStore& store() { return settings::open_store(m_folder / "settings.json"); }
    void store_proxy(nlohmann::ordered_json value)
    {
        ASSERT_TRUE(store().put(settings::keys::proxy, std::move(value)));
    }

    // The probe's answer by proxy ("" for none); unknown proxies fail with "refused".
    std::function<Result<>(std::optional<std::string> const&)> probe = [this](std::optional<std::string> const& p) {
        std::lock_guard lock(answers_mutex);
        if (auto found = answers.find(p.value_or("")); found != answers.end())
            return found->second;
        return Result<>(failure("reach the backend", "Couldn't connect to server"));
    };
    void answer(std::string proxy, Result<> result)
    {
        std::lock_guard lock(answers_mutex);
        answers.insert_or_assign(std::move(proxy), std::move(result));
    }

    AppHandle app;
    // Shared with a password read that outlives the test.
    std::shared_ptr<larkspire::test::FakeCredentials> shared_credentials
        = std::make_shared<larkspire::test::FakeCredentials>();
    larkspire::test::FakeCredentials& credentials = *shared_credentials;
    FakeSystemProxy system;
    Calls calls;
    std::atomic<bool> connected { false };
    std::atomic<bool> cloud { false };
    std::mutex answers_mutex;
    std::map<std::string, Result<>> answers;
    std::mutex scripts_mutex;
    std::map<std::string, std::string> scripts;
    std::unique_ptr<Runtime> runtime;
};

} // namespace larkspire::proxy::test
