#include "log_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <sys/stat.h>

#include "logs/log_file.h"
#include "logs/testing.h"
#include "support/spawned_process.h"

namespace larkspire::logs::test {

Result<std::filesystem::path> FixedFolders::create_app_data_folder() const
{
    if (::mkdir(m_folder.c_str(), 0700) != 0 && errno != EEXIST)
        return errno_failure(fmt::format("create {}", m_folder.string()));
    return m_folder;
}

void set_time_zone(char const* tz)
{
    ::setenv("TZ", tz, 1);
    ::tzset();
}

LogTest::LogTest(bool with_log_folder)
{
    set_time_zone("UTC");
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspire-logs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_folder = std::filesystem::path(pattern) / "nl.larkspire.computerapp";
    reset_log_state_for_tests(m_clock);
    if (with_log_folder)
        log_upload::init_log_dir(FixedFolders(m_folder));
}

LogTest::~LogTest()
{
    reset_log_state_for_tests();
    std::filesystem::remove_all(m_folder.parent_path());
}

std::vector<std::string> LogTest::raw_lines() const
{
    return larkspire::test::read_whole_lines(log_file());
}

std::vector<nlohmann::ordered_json> LogTest::lines() const
{
    std::vector<nlohmann::ordered_json> result;
    for (auto const& line : raw_lines())
        result.push_back(nlohmann::ordered_json::parse(line));
    return result;
}

std::vector<std::string> LogTest::messages() const
{
    std::vector<std::string> result;
    for (auto const& line : lines())
        result.push_back(line.at("message").get<std::string>());
    return result;
}

bool LogTest::logged(std::string_view message) const
{
    auto const all = messages();
    return std::ranges::find(all, message) != all.end();
}

bool LogTest::logged_starting(std::string_view start) const
{
    auto const all = messages();
    return std::ranges::any_of(all, [&](std::string const& line) { return line.starts_with(start); });
}

} // namespace larkspire::logs::test
