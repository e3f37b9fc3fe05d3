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

class IpcTest : public ::testing::Test {
protected:
    IpcTest()
    {
        logs::reset_log_state_for_tests();
        log_upload::init_log_dir(folders);
    }
    ~IpcTest() override { logs::reset_log_state_for_tests(); }

    std::filesystem::path data_folder() const { return folders.app_data_folder(); }
    // The messages logged so far, in order.
    std::vector<std::string> logged() const
    {
        std::vector<std::string> messages;
        std::istringstream lines(larkspire::test::read_text_file(data_folder() / "logs.jsonl"));
        for (std::string line; std::getline(lines, line);)
            messages.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
        return messages;
    }
    bool was_logged(std::string const& message) const
    {
        auto const all = logged();
        return std::ranges::find(all, message) != all.end();
    }
    bool eventually_logged(std::string const& message) const
    {
        return larkspire::test::wait_until([&] { return was_logged(message); }, std::chrono::seconds(10));
    }

    larkspire::test::TempFolder temp;
    platform::linux::XdgFolders folders { "nl.test", { temp.path().string(), std::nullopt, temp.path() } };
};

} // namespace larkspire::native_messaging::test
