// A frame with in-memory web-view windows for the window operations: each window keeps its URL, its visibility,
// a cookie jar and a log of what it was asked. Any operation named in `failing` fails.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/app_frame.h"
#include "http/backend.h"

namespace larkspire::test {

// The backend's base address is "https://backend.test".
inline void use_backend_test()
{
    http::Backend backend;
    backend.base_url = "https://backend.test";
    http::set_backend(std::move(backend));
}

class FakeWebWindow final : public framework::WebWindow {
public:
    explicit FakeWebWindow(std::string label, std::string url = "")
        : m_label(std::move(label))
    {
        shown_url = std::move(url);
    }

    std::string const& label() const override { return m_label; }
    Result<> show() override
    {
        return act("show", [&] { visible = true; });
    }
    Result<> hide() override
    {
        return act("hide", [&] { visible = false; });
    }
    Result<> focus() override
    {
        return act("focus", [] {});
    }
    Result<> unminimize() override
    {
        return act("unminimize", [] {});
    }
    Result<> maximize() override
    {
        return act("maximize", [] {});
    }
    Result<> center() override
    {
        return act("center", [] {});
    }
    Result<> close() override
    {
        return act("close", [] {});
    }
    Result<> set_title(std::string) override
    {
        return act("set_title", [] {});
    }
    Result<bool> is_visible() override { return answer("is_visible", visible); }
    Result<bool> is_minimized() override { return answer("is_minimized", false); }
    Result<bool> is_maximized() override { return answer("is_maximized", false); }
    Result<framework::PhysicalPosition> outer_position() override
    {
        return answer("outer_position", framework::PhysicalPosition { 10, 20 });
    }
    Result<framework::PhysicalSize> inner_size() override
    {
        return answer("inner_size", framework::PhysicalSize { 800, 600 });
    }
    Result<framework::PhysicalSize> outer_size() override
    {
        return answer("outer_size", framework::PhysicalSize { 800, 630 });
    }
    Result<double> scale_factor() override { return answer("scale_factor", 1.0); }
    Result<> set_outer_position(framework::PhysicalPosition) override
    {
        return act("set_outer_position", [] {});
    }
    Result<> set_inner_size(framework::LogicalSize) override
    {
        return act("set_inner_size", [] {});
    }
    Result<std::string> url() override
    {
        std::lock_guard lock(mutex);
        return answer("url", shown_url);
    }
    Result<> navigate(std::string to) override
    {
        return act("navigate", [&] {
            navigations.push_back(to);
            shown_url = to;
        });
    }
    Result<> reload() override
    {
        return act("reload", [&] { ++reloads; });
    }
    Result<> emit(std::string_view, nlohmann::json const&) override { return {}; }
    Result<std::vector<framework::Cookie>> cookies(std::string) override { return answer("cookies", jar); }
    Result<> set_cookie(framework::Cookie cookie) override
    {
        return act("set_cookie", [&] {
            std::erase_if(jar, [&](auto const& old) { return same(old, cookie); });
            jar.push_back(cookie);
            set_cookies.push_back(cookie.name);
        });
    }
    Result<> delete_cookie(framework::Cookie cookie) override
    {
        if (failing.contains("delete_cookie " + cookie.name))
            return failure("delete the cookie " + cookie.name, "the fake was told to fail");
        return act("delete_cookie", [&] {
            std::erase_if(jar, [&](auto const& old) { return same(old, cookie); });
            deleted_cookies.push_back(cookie.name);
        });
    }
    Result<> disable_browser_shortcuts() override
    {
        return act("disable_browser_shortcuts", [] {});
    }
    Result<std::uint64_t> native_id() override { return answer("native_id", std::uint64_t { 42 }); }
    Result<> set_menu(framework::Menu set) override
    {
        return act("set_menu", [&] { menu = std::move(set); });
    }
    Result<> set_event_handler(framework::WindowEventHandler) override { return {}; }

    std::recursive_mutex mutex;
    bool visible = false;
    std::string shown_url;
    std::vector<framework::Cookie> jar;
    std::vector<std::string> navigations;
    std::vector<std::string> set_cookies;
    std::vector<std::string> deleted_cookies;
    int reloads = 0;
    std::optional<framework::Menu> menu;
    std::set<std::string> failing;

private:
    static bool same(framework::Cookie const& a, framework::Cookie const& b)
    {
        return a.name == b.name && a.domain == b.domain && a.path == b.path;
    }
    template <typename F> Result<> act(std::string const& operation, F change)
    {
        std::lock_guard lock(mutex);
        if (failing.contains(operation))
            return failure(operation, "the fake was told to fail");
        change();
        return {};
    }
    template <typename T> Result<T> answer(std::string const& operation, T value)
    {
        std::lock_guard lock(mutex);
        if (failing.contains(operation))
            return failure(operation, "the fake was told to fail");
        return value;
    }
    std::string m_label;
};

// A tray icon that keeps its menu; `fail` makes set_menu fail.
class FakeTrayIcon final : public framework::TrayIcon {
public:
    explicit FakeTrayIcon(std::string id)
        : m_id(std::move(id))
    {
    }
    std::string const& id() const override { return m_id; }
    Result<> set_menu(framework::Menu set) override
    {
        if (fail)
            return failure("set the tray menu", "the fake was told to fail");
        menu = std::move(set);
        return {};
    }
    Result<> set_tooltip(std::string) override { return {}; }

    std::optional<framework::Menu> menu;
    bool fail = false;

private:
    std::string m_id;
};

class FakeWindowFrame final : public framework::AppFrame {
public:
    FakeWindowFrame() { framework::set_frame_of(m_app, this); }
    ~FakeWindowFrame() override { framework::set_frame_of(m_app, nullptr); }

    AppHandle const& app() const override { return m_app; }
    void register_plugin(framework::Plugin) override { }
    void set_setup(framework::SetupHandler) override { }
    void set_invoke_handler(framework::InvokeHandler) override { }
    void set_menu_event_handler(framework::MenuEventHandler) override { }
    Result<> build(framework::Context) override { return {}; }
    int run(framework::RunEventHandler) override { return 0; }
    void request_exit(int code) override { exit_requests.push_back(code); }
    void post(std::function<void()> task) override { task(); }
    void release_instance() override
    {
        ++instance_releases;
        if (on_release_instance)
            on_release_instance();
    }

    Result<std::shared_ptr<framework::WebWindow>> build_window(framework::WindowOptions options) override
    {
        built.push_back(options);
        auto window = std::make_shared<FakeWebWindow>(options.label, options.url);
        window->visible = options.visible;
        windows_by_label[options.label] = window;
        return std::shared_ptr<framework::WebWindow>(window);
    }
    std::shared_ptr<framework::WebWindow> find_window(std::string_view label) override
    {
        auto found = windows_by_label.find(std::string(label));
        return found == windows_by_label.end() ? nullptr : found->second;
    }
    std::shared_ptr<FakeWebWindow> add(std::string label, std::string url)
    {
        auto window = std::make_shared<FakeWebWindow>(label, std::move(url));
        windows_by_label[label] = window;
        return window;
    }

    std::shared_ptr<framework::TrayIcon> tray_icon(std::string_view id) override
    {
        return tray && tray->id() == id ? tray : nullptr;
    }
    Result<> show_message_dialog(framework::MessageDialog dialog) override
    {
        dialogs.push_back(std::move(dialog));
        return {};
    }

    std::map<std::string, std::shared_ptr<FakeWebWindow>> windows_by_label;
    std::shared_ptr<FakeTrayIcon> tray;
    std::vector<framework::MessageDialog> dialogs;
    std::vector<framework::WindowOptions> built;
    std::vector<int> exit_requests;
    int instance_releases = 0;
    std::function<void()> on_release_instance;

private:
    AppHandle m_app;
};

} // namespace larkspire::test
