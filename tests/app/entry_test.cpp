// The entry point of the real executable: which role and mode a command line gives, and the hand-over of the
// all-users copy. The agent is stopped with SIGTERM, as at a log-off, once its start banner is in its log.
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto timeout = 20s; // Generous for the sanitizer build.
std::string const extension_origin = "chrome-extension://pmdoalbkcjnefgihpmdoalbkcjnefgih/";

class Entry : public testing::Test {
protected:
    fs::path log_file() const { return m_home / "data" / "nl.larkspire.computerapp" / "logs.jsonl"; }
    fs::path error_file() const { return m_home / "stderr.txt"; }
    fs::path folder(std::string const& name) const
    {
        fs::create_directories(m_home / name);
        return m_home / name;
    }

    std::unique_ptr<test::SpawnedProcess> start(std::vector<std::string> argv, fs::path program = LARKSPIRE_BINARY,
        std::map<std::string, std::optional<std::string>> environment = {})
    {
        environment.try_emplace("HOME", m_home.path().string());
        environment.try_emplace("XDG_DATA_HOME", (m_home / "data").string());
        environment.try_emplace("XDG_CONFIG_HOME", (m_home / "config").string());
        environment.try_emplace(std::string(developer_config_variable), std::nullopt);
        return std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = std::move(program),
            .argv = std::move(argv),
            .environment = std::move(environment),
            .standard_error = error_file(),
        });
    }

    // The messages of the log file so far, in their order.
    std::vector<std::string> log_messages() const
    {
        std::vector<std::string> messages;
        std::ifstream file(log_file());
        for (std::string line; std::getline(file, line);) {
            auto const entry = nlohmann::json::parse(line, nullptr, false);
            if (entry.is_object() && entry.contains("message") && entry["message"].is_string())
                messages.push_back(entry["message"].get<std::string>());
        }
        return messages;
    }

    std::optional<std::string> message_starting_with(std::string_view prefix) const
    {
        for (auto const& message : log_messages()) {
            if (message.starts_with(prefix))
                return message;
        }
        return std::nullopt;
    }

    // Waits for the start banner, then ends the agent as the system does at a log-off; gives its log.
    std::vector<std::string> run_agent_until_started(test::SpawnedProcess& agent)
    {
        bool const started = test::wait_until([&] { return message_starting_with("Starting ").has_value(); }, timeout);
        EXPECT_TRUE(started) << test::read_text_file(error_file());
        agent.send_signal(SIGTERM);
        EXPECT_EQ(agent.wait_for_exit(timeout), 0) << test::read_text_file(error_file());
        return log_messages();
    }

    static bool contains(std::vector<std::string> const& messages, std::string_view message)
    {
        return std::ranges::find(messages, message) != messages.end();
    }

    test::TempFolder m_home;
};

TEST_F(Entry, TheArgumentsAfterTheFirstChooseTheRoleAndCloudMode)
{
    struct Case {
        std::vector<std::string> argv;
        enum { Agent, CloudAgent, Host } outcome;
        std::string banner_arguments; // As the agent's banner shows the arguments after the first.
    };
    Case const cases[] = {
        { { "x", "cloud" }, Case::CloudAgent, R"(["cloud"])" },
        { { "x", "Cloud" }, Case::Agent, R"(["Cloud"])" },
        { { "x", "--cloud" }, Case::Agent, R"(["--cloud"])" },
        { { "x", "cloud=1" }, Case::Agent, R"(["cloud=1"])" },
        { { "cloud" }, Case::Agent, "[]" },
        { { "x", extension_origin }, Case::Host, "" },
        { { "x", "--flag", "nl.larkspire.native_messaging" }, Case::Host, "" },
        { { extension_origin }, Case::Agent, "[]" },
        { { "x", "a \"quoted\"\targ" }, Case::Agent, R"(["a \"quoted\"\targ"])" },
        { {}, Case::Agent, "[]" },
    };
    for (auto const& [argv, outcome, banner_arguments] : cases) {
        SCOPED_TRACE(fmt::format("argv: {}", fmt::join(argv, " | ")));
        fs::remove(log_file());
        auto process = start(argv);
        if (outcome == Case::Host) {
            // Standard input is /dev/null: the host reads it to its end and exits.
            EXPECT_EQ(process->wait_for_exit(timeout), 0) << test::read_text_file(error_file());
            EXPECT_EQ(message_starting_with("Starting "), std::nullopt);
            continue;
        }
        auto const messages = run_agent_until_started(*process);
        auto const banner = message_starting_with("Starting ");
        ASSERT_TRUE(banner);
        EXPECT_EQ(*banner,
            fmt::format("Starting Larkspire 2.0.8 (commit {}) linux with args {}, admin: n/a, integrity: n/a, DPI "
                        "awareness: n/a",
                build_settings().short_commit(), banner_arguments));
        EXPECT_EQ(contains(messages, "Cloud mode"), outcome == Case::CloudAgent);
    }
}

TEST_F(Entry, AMalformedDeveloperConfigurationStopsTheStart)
{
    if (!build_settings().developer_build)
        GTEST_SKIP() << "only developer builds read the developer configuration";
    auto const config = folder("config") / "developer.json";
    std::ofstream(config) << R"({"backendUrl": "https://localhost:1"})";
    auto agent
        = start({ "larkspire" }, LARKSPIRE_BINARY, { { std::string(developer_config_variable), config.string() } });
    EXPECT_EQ(agent->wait_for_exit(timeout), 101);
    EXPECT_NE(test::read_text_file(error_file()).find("Failed to read the developer configuration " + config.string()),
        std::string::npos)
        << test::read_text_file(error_file());
}

// Another user's folder where the data folder would stand without a home: the start stops before it uses it (the
// instance lock in it would hand this start's command line to that user). A user with no home is one unknown to
// the password database: only root can start a process as one.
TEST_F(Entry, WithoutAHomeAnotherUsersFolderInTheTemporaryFolderStopsTheStart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can start the agent as a user without a home";
    // That user must reach the folder that stands in for the shared one, or the agent falls back to /tmp.
    fs::permissions(m_home.path(), fs::perms::others_exec, fs::perm_options::add);
    auto const shared = folder("shared");
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    auto const planted = shared / "nl.larkspire.computerapp";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms::all);
    auto agent
        = start({ "setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", LARKSPIRE_BINARY }, "/usr/bin/setpriv",
            { { "HOME", std::nullopt }, { "XDG_DATA_HOME", std::nullopt }, { "XDG_CONFIG_HOME", std::nullopt },
                { "TMPDIR", shared.string() } });
    EXPECT_EQ(agent->wait_for_exit(timeout), 101) << test::read_text_file(error_file());
    EXPECT_NE(test::read_text_file(error_file())
                  .find(fmt::format("Failed to use {}: the folder belongs to another user", planted.string())),
        std::string::npos)
        << test::read_text_file(error_file());
    EXPECT_TRUE(fs::is_empty(planted)) << "nothing of the agent's went into it";
}

// A start whose set-up fails (without a display, no window can be built) exits with 101; the marker of its IPC
// listener, written before, names a port that nobody serves any more and goes.
TEST_F(Entry, AStartWhoseSetUpFailsLeavesNoMarker)
{
    auto agent = start({ "larkspire" }, LARKSPIRE_BINARY, { { "DISPLAY", std::nullopt } });
    EXPECT_EQ(agent->wait_for_exit(timeout), 101) << test::read_text_file(error_file());
    auto const messages = log_messages();
    ASSERT_TRUE(message_starting_with("IPC listener started on port ")) << test::read_text_file(error_file());
    ASSERT_TRUE(message_starting_with("The set-up of the application failed: "));
    EXPECT_FALSE(fs::exists(m_home / "data" / "nl.larkspire.computerapp" / "ipc.json"));
}

// The package's executable as the installer, run from the private folder it was unpacked into: an install that
// fails removes that folder too, as a half-gigabyte executable would stay in the temporary folder otherwise.
TEST_F(Entry, AFailingInstallerRemovesItsUnpackedPackage)
{
    auto const unpacked = folder("tmp/larkspire-update-test");
    fs::copy_file(LARKSPIRE_BINARY, unpacked / "larkspire");
    std::ofstream(folder("tmp") / "file") << "not a folder";
    auto installer
        = start({ (unpacked / "larkspire").string(), "--install", (folder("tmp") / "file" / "root").string() },
            unpacked / "larkspire");
    EXPECT_EQ(installer->wait_for_exit(timeout), 1) << test::read_text_file(error_file());
    EXPECT_NE(test::read_text_file(error_file()).find("Failed to install version"), std::string::npos)
        << test::read_text_file(error_file());
    EXPECT_FALSE(fs::exists(unpacked));
}

// An all-users copy (a copy of the executable with "all-users" beside it) and the user's own copy, a script that
// records the arguments it was started with.
class AllUsersCopy : public Entry {
protected:
    void SetUp() override
    {
        m_machine_copy = folder("machine") / "larkspire";
        fs::copy_file(LARKSPIRE_BINARY, m_machine_copy);
        fs::permissions(m_machine_copy, fs::perms::owner_all);
        std::ofstream(folder("machine") / "all-users") << "";

        m_own_copy = folder("user") / "larkspire";
        std::ofstream(m_own_copy) << "#!/bin/sh\n"
                                     "printf '%s\\n' \"$0\" \"$@\" > \"$LARKSPIRE_TEST_RECORD.tmp\"\n"
                                     "mv \"$LARKSPIRE_TEST_RECORD.tmp\" \"$LARKSPIRE_TEST_RECORD\"\n";
        fs::permissions(m_own_copy, fs::perms::owner_all);
        m_record = folder("user") / "record";
        // The user's key, as the user's install writes it: private to the user.
        auto const key = folder("config/Larkspire/Larkspire");
        for (auto const& made : { key.parent_path().parent_path(), key.parent_path(), key })
            fs::permissions(made, fs::perms::owner_all);
        std::ofstream(key / "default-value") << m_own_copy.parent_path().string() << "\n";
        fs::permissions(key / "default-value", fs::perms::owner_read | fs::perms::owner_write);
    }

    std::unique_ptr<test::SpawnedProcess> start_machine_copy(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), m_machine_copy.string());
        return start(std::move(arguments), m_machine_copy, { { "LARKSPIRE_TEST_RECORD", m_record.string() } });
    }

    fs::path m_machine_copy;
    fs::path m_own_copy;
    fs::path m_record;
};

TEST_F(AllUsersCopy, HandsOverToTheOwnCopyWithTheArgumentsAfterTheFirstAndEndsWithoutALog)
{
    auto machine = start_machine_copy({ "first argument", "--second" });
    EXPECT_EQ(machine->wait_for_exit(timeout), 0) << test::read_text_file(error_file());
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(m_record); }, timeout));
    EXPECT_EQ(test::read_text_file(m_record), m_own_copy.string() + "\nfirst argument\n--second\n");
    EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(AllUsersCopy, InCloudModeNeverHandsOverAndRunsTheCloudSetUp)
{
    auto machine = start_machine_copy({ "cloud" });
    auto const messages = run_agent_until_started(*machine);
    EXPECT_TRUE(contains(messages, "Cloud mode"));
    EXPECT_FALSE(fs::exists(m_record));
}

TEST_F(AllUsersCopy, AnOwnCopyThatCannotStartLeavesTheAllUsersCopyRunning)
{
    fs::permissions(m_own_copy, fs::perms::owner_read | fs::perms::owner_write);
    auto machine = start_machine_copy({ "x" });
    auto const messages = run_agent_until_started(*machine);
    EXPECT_TRUE(contains(messages,
        "This is the copy for all users. This user has no own copy, or one that couldn't be started: installing it"));
    EXPECT_FALSE(contains(messages, "Cloud mode"));
    EXPECT_FALSE(fs::exists(m_record));
}

} // namespace
} // namespace larkspire
