// A fresh application data folder with its own log for the IPC tests, and a host's end of an IPC connection.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "logs/log_file.h"
#include "logs/testing.h"
#include "native_messaging/handshake.h"
#include "platform/linux/xdg_folders.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire::native_messaging::test {

// The messages of the log file's whole lines, in order.
inline std::vector<std::string> logged_messages(std::filesystem::path const& log_file)
{
    std::vector<std::string> messages;
    for (auto const& line : larkspire::test::read_whole_lines(log_file))
        messages.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
    return messages;
}

// Whether the log file gets the message within 20 s.
inline bool eventually_logged(std::filesystem::path const& log_file, std::string const& message)
{
    return larkspire::test::wait_until(
        [&] {
            auto const all = logged_messages(log_file);
            return std::ranges::find(all, message) != all.end();
        },
        std::chrono::seconds(20));
}

class IpcTest : public ::testing::Test {
protected:
    IpcTest()
    {
        logs::reset_log_state_for_tests();
        log_upload::init_log_dir(folders);
    }
    ~IpcTest() override { logs::reset_log_state_for_tests(); }

    std::filesystem::path data_folder() const { return folders.app_data_folder(); }
    std::vector<std::string> logged() const { return logged_messages(data_folder() / "logs.jsonl"); }
    bool was_logged(std::string const& message) const
    {
        auto const all = logged();
        return std::ranges::find(all, message) != all.end();
    }
    bool eventually_logged(std::string const& message) const
    {
        return test::eventually_logged(data_folder() / "logs.jsonl", message);
    }

    larkspire::test::TempFolder temp;
    platform::linux::XdgFolders folders { "nl.test", { temp.path().string(), std::nullopt, temp.path() } };
};

} // namespace larkspire::native_messaging::test
