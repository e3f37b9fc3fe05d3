// An AppFrame that records what the application registers on it, in order, and runs nothing by itself.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_frame.h"

namespace larkspire::test {

class FakeAppFrame final : public framework::AppFrame {
public:
    FakeAppFrame() { framework::set_frame_of(m_app, this); }
    ~FakeAppFrame() override { framework::set_frame_of(m_app, nullptr); }

    AppHandle const& app() const override { return m_app; }
    void register_plugin(framework::Plugin plugin) override { plugins.push_back(std::move(plugin)); }
    void set_setup(framework::SetupHandler handler) override { setup = std::move(handler); }
    void set_invoke_handler(framework::InvokeHandler handler) override { on_invoke = std::move(handler); }
    void set_menu_event_handler(framework::MenuEventHandler handler) override { on_menu_event = std::move(handler); }
    Result<> build(framework::Context built) override
    {
        context = std::move(built);
        return {};
    }
    // Runs the set-up, then the posted tasks; gives the first requested exit code, else 0.
    int run(framework::RunEventHandler handler) override
    {
        on_run_event = std::move(handler);
        if (setup && !setup(m_app))
            return 101;
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.erase(tasks.begin());
            task();
        }
        return exit_requests.empty() ? 0 : exit_requests.front();
    }
    void request_exit(int code) override { exit_requests.push_back(code); }
    void post(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    // Records the file; fails with `open_failure` when one is set.
    Result<> open_in_text_editor(std::filesystem::path const& file) override
    {
        opened_in_text_editor.push_back(file);
        if (open_failure)
            return failure("open the file in the text editor", *open_failure);
        return {};
    }
    Result<> show_message_dialog(framework::MessageDialog dialog) override
    {
        dialogs.push_back(std::move(dialog));
        return {};
    }

    std::vector<framework::PluginKind> plugin_kinds() const
    {
        std::vector<framework::PluginKind> kinds;
        for (auto const& plugin : plugins)
            kinds.push_back(framework::kind_of(plugin));
        return kinds;
    }
    template <typename P> P const* plugin() const
    {
        for (auto const& plugin : plugins) {
            if (auto const* found = std::get_if<P>(&plugin))
                return found;
        }
        return nullptr;
    }

    std::vector<framework::Plugin> plugins;
    framework::SetupHandler setup;
    framework::InvokeHandler on_invoke;
    framework::MenuEventHandler on_menu_event;
    framework::RunEventHandler on_run_event;
    std::optional<framework::Context> context;
    std::vector<int> exit_requests;
    std::vector<std::function<void()>> tasks;
    std::vector<std::filesystem::path> opened_in_text_editor;
    std::optional<std::string> open_failure;
    std::vector<framework::MessageDialog> dialogs;

private:
    AppHandle m_app;
};

} // namespace larkspire::test
