// A fresh log folder in a temporary folder, a manual clock and UTC as the local time zone for every log test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/folders.h"

namespace larkspire::logs::test {

// platform::Folders over a folder of the test's choice.
class FixedFolders final : public platform::Folders {
public:
    explicit FixedFolders(std::filesystem::path folder)
        : m_folder(std::move(folder))
    {
    }
    std::filesystem::path app_data_folder() const override { return m_folder; }
    Result<std::filesystem::path> create_app_data_folder() const override;

private:
    std::filesystem::path m_folder;
};

void set_time_zone(char const* tz);

class LogTest : public ::testing::Test {
protected:
    // Starts with the pipeline reset and the log folder known, unless a test wants it unknown.
    explicit LogTest(bool with_log_folder = true);
    ~LogTest() override;

    std::filesystem::path log_file() const { return m_folder / "logs.jsonl"; }
    std::vector<std::string> raw_lines() const;
    std::vector<nlohmann::ordered_json> lines() const;
    std::vector<std::string> messages() const;
    // Whether a message of the log file is this one, or starts with this.
    bool logged(std::string_view message) const;
    bool logged_starting(std::string_view start) const;

    std::filesystem::path m_folder;
    ManualClock m_clock;
};

} // namespace larkspire::logs::test
