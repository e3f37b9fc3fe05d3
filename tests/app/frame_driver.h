// The agent's frame on the test display inside the test's process: GTK windows with WebKit web views, the embedded
// pages and the agent's command grants. The frame's loop runs on the main thread while the test drives it from a
// thread of its own, as the agent's threads do; a stand-in answers the pages' commands as the test says.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_access.h"
#include "framework/app_frame.h"
#include "framework/embedded_ui.h"
#include "platform/linux/gtk_app_frame.h"
#include "support/driven_frame.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

// Answers each command with the value given for it, and refuses (and counts as unexpected) every other one.
class StandInCommands {
public:
    void set_answers(std::map<std::string, nlohmann::ordered_json> answers)
    {
        std::lock_guard lock(m_mutex);
        m_answers = std::move(answers);
        m_calls.clear();
        m_unexpected.clear();
    }
    framework::InvokeHandler handler()
    {
        return [this](AppHandle const&, framework::Invoke invoke) {
            std::lock_guard lock(m_mutex);
            auto const call = invoke.window_label + " " + invoke.command;
            m_calls.push_back(call);
            auto const found = m_answers.find(invoke.command);
            if (found == m_answers.end()) {
                m_unexpected.push_back(call);
                invoke.reply(std::unexpected("No answer for " + invoke.command));
                return;
            }
            invoke.reply(found->second);
        };
    }
    // Whether each command has been called from the window, within the deadline.
    bool wait_for(std::string const& label, std::vector<std::string> const& commands) const
    {
        return wait_until(
            [&] {
                std::lock_guard lock(m_mutex);
                for (auto const& command : commands) {
                    if (std::ranges::find(m_calls, label + " " + command) == m_calls.end())
                        return false;
                }
                return true;
            },
            std::chrono::seconds(20));
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    std::vector<std::string> unexpected() const
    {
        std::lock_guard lock(m_mutex);
        return m_unexpected;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, nlohmann::ordered_json> m_answers;
    std::vector<std::string> m_calls;
    std::vector<std::string> m_unexpected;
};

class FrameDriverTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto frame = platform::linux::open_gtk_app_frame({
            .arguments = { "agent" },
            .working_folder = "/",
            .app_data_folder = m_folder / "data",
            .call_deadline = std::chrono::seconds(10),
        });
        ASSERT_TRUE(frame) << frame.error().message;
        m_frame = std::move(*frame);
    }

    // Runs the frame with the embedded pages and the agent's grants (see run_driven). Closing the last window
    // doesn't end the loop.
    int run(std::function<void()> drive)
    {
        m_frame->set_invoke_handler(m_commands.handler());
        return run_driven(
            *m_frame,
            { .config = {},
                .pages = framework::embedded_pages(),
                .bridge_script = framework::embedded_bridge_script(),
                .grants = app::command_grants() },
            [](AppHandle const&, framework::RunEvent& event) {
                if (auto* request = std::get_if<framework::ExitRequested>(&event); request && !request->code)
                    request->prevent_exit();
            },
            std::move(drive));
    }

    TempFolder m_folder;
    std::unique_ptr<framework::AppFrame> m_frame;
    StandInCommands m_commands;
};

} // namespace larkspire::test
