// An in-memory main window for the sign-in's tests: it shows the last screen it was given, a backend page after
// a navigation or the actions page, and counts what it was asked. Thread-safe; waits have deadlines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/main_window_port.h"

namespace larkspire::test {

class FakeMainWindowPort final : public auth::MainWindowPort {
public:
    struct Seen {
        std::optional<auth::Screen> screen = auth::Screen::Start; // None: a backend page.
        std::vector<auth::Screen> shown;
        std::vector<std::string> loaded;
        int actions_pages = 0;
        int cookie_deletions = 0;
        int screen_checks = 0; // Calls of shows_screen: a task's decision on what it saw has been taken.
    };

    void show_screen(auth::Screen screen) override
    {
        change([&](Seen& seen) {
            seen.screen = screen;
            seen.shown.push_back(screen);
        });
    }
    bool shows_screen(auth::Screen screen) override
    {
        bool shows = false;
        change([&](Seen& seen) {
            ++seen.screen_checks;
            shows = seen.screen == screen;
        });
        return shows;
    }
    Result<> load_backend_page(std::string const& url) override
    {
        if (failing_loads)
            return error_text("No main window");
        change([&](Seen& seen) {
            seen.screen.reset();
            seen.loaded.push_back(url);
        });
        return {};
    }
    boost::asio::awaitable<void> open_actions_page() override
    {
        change([](Seen& seen) {
            seen.screen.reset();
            ++seen.actions_pages;
        });
        co_return;
    }
    void delete_backend_cookies() override
    {
        change([](Seen& seen) { ++seen.cookie_deletions; });
    }

    Seen seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // True once the condition holds for what was seen; false when the time-out passes first.
    bool wait_until(
        std::function<bool(Seen const&)> const& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return condition(m_seen); });
    }
    void set_screen(std::optional<auth::Screen> screen)
    {
        change([&](Seen& seen) { seen.screen = screen; });
    }

    bool failing_loads = false; // Set before the code under test runs.

private:
    template <typename Change> void change(Change const& how)
    {
        {
            std::lock_guard lock(m_mutex);
            how(m_seen);
        }
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Seen m_seen;
};

} // namespace larkspire::test
