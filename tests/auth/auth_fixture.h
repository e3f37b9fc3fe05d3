// The sign-in's world for a test: the local test backend behind the HTTP clients, a fresh settings store, the
// managed AuthState and AuthServices over a real task runtime, a fake credential store, a fake main window, a
// manual clock with its sleeper, and neighbours that count what they were asked.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "auth/services.h"
#include "base/build_settings.h"
#include "base/runtime.h"
#include "http/backend_test_fixture.h"
#include "settings/settings.h"
#include "support/fake_credentials.h"
#include "support/fake_main_window_port.h"
#include "support/manual_sleeper.h"
#include "support/temp_folder.h"

namespace larkspire::auth::test {

using namespace std::chrono_literals;

// What the neighbours were asked.
struct Calls {
    int reconnects = 0;
    int disconnects = 0;
    int menu_updates = 0;
    int execution_stops = 0;
    int proxy_lookups = 0;         // Waited for by the sign-in.
    int spawned_proxy_lookups = 0; // Started by resume_auth.
    std::vector<std::string> warnings;
};

class AuthTest : public http::test::BackendTest {
protected:
    void SetUp() override
    {
        BackendTest::SetUp();
        if (HasFatalFailure())
            return;
        app.set_settings_store_path(m_settings_folder / "settings.json");
        app.manage<AuthState>();
        auto started = Runtime::start({ .async_threads = 2, .blocking_threads = 4 });
        ASSERT_TRUE(started) << started.error().message;
        runtime = std::move(*started);

        Neighbours neighbours;
        neighbours.reconnect = [this](AppHandle const&) { count(&Calls::reconnects); };
        neighbours.disconnect = [this](AppHandle const&) { count(&Calls::disconnects); };
        neighbours.update_menu = [this](AppHandle const&) { count(&Calls::menu_updates); };
        neighbours.is_busy = [this](AppHandle const&) { return busy.load(); };
        neighbours.stop_execution = [this](AppHandle const&) { count(&Calls::execution_stops); };
        neighbours.show_warning = [this](AppHandle const&, std::string const& text) {
            std::lock_guard lock(m_calls_mutex);
            m_calls.warnings.push_back(text);
        };
        neighbours.cloud_mode = [this] { return cloud.load(); };
        neighbours.lookup_proxy = [this](AppHandle const&) -> boost::asio::awaitable<proxy::LookupResult> {
            count(&Calls::proxy_lookups);
            co_return lookup_result.load();
        };
        neighbours.spawn_proxy_lookup = [this](AppHandle const&) { count(&Calls::spawned_proxy_lookups); };
        app.manage<AuthServices>(AuthServices {
            .runtime = *runtime,
            .credentials = credentials,
            .main_window = window,
            .neighbours = std::move(neighbours),
            .clock = m_clock,
            .sleeper = sleeper,
        });
    }

    void TearDown() override
    {
        credentials.release();
        if (runtime)
            runtime->stop();
    }

    AuthState& state() { return app.state<AuthState>(); }
    settings::SettingsStore& settings_store() { return settings::open_store(m_settings_folder / "settings.json"); }
    std::string_view service() const { return build_settings().identifier; }
    std::optional<std::string> stored_token_text() const { return credentials.stored(service(), "auth_token"); }
    std::int64_t now_seconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(m_clock.system_now().time_since_epoch()).count();
    }
    Calls calls() const
    {
        std::lock_guard lock(m_calls_mutex);
        return m_calls;
    }

    // Starts the task; its value arrives in the future.
    template <typename T> std::future<T> start(boost::asio::awaitable<T> task)
    {
        auto done = std::make_shared<std::promise<T>>();
        auto value = done->get_future();
        runtime->spawn(
            [](boost::asio::awaitable<T> task, std::shared_ptr<std::promise<T>> done) -> boost::asio::awaitable<void> {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(task);
                    done->set_value();
                } else {
                    done->set_value(co_await std::move(task));
                }
            }(std::move(task), done));
        return value;
    }

    // Runs the task to its end (at most 30 s of real time).
    void run(boost::asio::awaitable<void> task)
    {
        auto ended = start(std::move(task));
        ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the task didn't end";
    }
    template <typename T> T result_of(boost::asio::awaitable<T> task)
    {
        auto value = start(std::move(task));
        if (value.wait_for(30s) != std::future_status::ready)
            throw std::runtime_error("the task didn't end");
        return value.get();
    }

    // Waits for the condition with a deadline of real time.
    template <typename Condition> bool eventually(Condition const& condition, std::chrono::milliseconds timeout = 10s)
    {
        auto const until = std::chrono::steady_clock::now() + timeout;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // A token that the backend accepts, valid for `lifetime` on the test's clock.
    Token issued_token(std::chrono::seconds lifetime = 3600s)
    {
        auto issued = backend->control("POST", "/tokens", nlohmann::json { { "expiresIn", lifetime.count() } });
        EXPECT_TRUE(issued) << issued.error().message;
        if (!issued)
            return {};
        return Token { (*issued)["accessToken"], (*issued)["refreshToken"], now_seconds() + lifetime.count() };
    }

    // Forgets earlier scripts and request records, then has the backend answer the path as `answer` says (a
    // script without its path). For one row of a table of answers.
    [[nodiscard]] bool answer_afresh(std::string_view path, nlohmann::json answer)
    {
        answer["path"] = path;
        for (auto const* records : { "/scripts", "/requests" }) {
            auto const cleared = backend->control("DELETE", records);
            if (!cleared) {
                ADD_FAILURE() << cleared.error().message;
                return false;
            }
        }
        auto const scripted = backend->script(answer);
        if (!scripted)
            ADD_FAILURE() << scripted.error().message;
        return scripted.has_value();
    }

    // The log's messages that start with the text.
    std::vector<std::string> logged(std::string_view start) const
    {
        std::vector<std::string> found;
        for (auto const& message : messages()) {
            if (message.starts_with(start))
                found.push_back(message);
        }
        return found;
    }

    // Requests the backend received on the path (exact, or a prefix ending in "*").
    std::vector<nlohmann::json> requests_to(std::string_view path)
    {
        auto found = backend->requests(fmt::format("path={}", path));
        EXPECT_TRUE(found) << found.error().message;
        return found ? *found : std::vector<nlohmann::json> {};
    }

    larkspire::test::FakeCredentials credentials;
    larkspire::test::FakeMainWindowPort window;
    larkspire::test::ManualSleeper sleeper { m_clock };
    std::atomic<bool> busy = false;
    std::atomic<bool> cloud = false;
    std::atomic<proxy::LookupResult> lookup_result = proxy::LookupResult::Nothing;
    std::unique_ptr<Runtime> runtime; // After what its tasks use, so that it stops first.

private:
    void count(int Calls::*member)
    {
        std::lock_guard lock(m_calls_mutex);
        ++(m_calls.*member);
    }

    larkspire::test::TempFolder m_settings_folder;
    mutable std::mutex m_calls_mutex;
    Calls m_calls;
};

} // namespace larkspire::auth::test
