// A frame driven as the agent drives it: its event loop on the test's main thread, the test's steps on a thread
// of their own. The frame is the real one on the test display inside the test's process: GTK windows with WebKit
// web views.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_access.h"
#include "framework/app_frame.h"
#include "framework/embedded_ui.h"
#include "platform/linux/gtk_app_frame.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::test {

// Builds the frame from `context`, runs its loop with `on_run_event` and `drive` on a thread once the set-up runs;
// after `drive` an exit with code 99 is asked for, in case it asked for none. Gives the loop's exit code, or -1
// when the frame can't be built.
inline int run_driven(framework::AppFrame& frame, framework::Context context, framework::RunEventHandler on_run_event,
    std::function<void()> drive)
{
    std::thread driver;
    frame.set_setup([&](AppHandle const&) -> Result<> {
        driver = std::thread([&] {
            drive();
            frame.request_exit(99);
        });
        return {};
    });
    if (auto built = frame.build(std::move(context)); !built) {
        ADD_FAILURE() << built.error().message;
        return -1;
    }
    int const code = frame.run(std::move(on_run_event));
    driver.join();
    return code;
}

// A test of its own GTK frame, with its data in a folder of the test's.
class DrivenFrameTest : public testing::Test {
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

    TempFolder m_folder;
    std::unique_ptr<framework::AppFrame> m_frame;
};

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

// The agent's frame on the test display inside the test's process: GTK windows with WebKit web views, the embedded
// pages and the agent's command grants; a stand-in answers the pages' commands as the test says.
class FrameDriverTest : public DrivenFrameTest {
protected:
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

    StandInCommands m_commands;
};

} // namespace larkspire::test
