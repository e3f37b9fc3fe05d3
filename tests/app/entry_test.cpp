// The entry point of the real executable: which role and mode a command line gives, and the hand-over of the
// all-users copy. The agent is stopped with SIGTERM, as at a log-off, once its start banner is in its log.
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/build_settings.h"
#include "framework/single_instance.h"
#include "framework/x11_close_request.h"
#include "platform/process.h"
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

// The agent before this start as it ends, after its event loop: it holds the single-instance lock and its socket
// still takes connections, but nobody answers a second start any more.
class EndingAgent {
public:
    explicit EndingAgent(fs::path const& folder)
        : m_socket(folder / framework::instance_socket_name)
    {
        m_lock = ::open((folder / framework::instance_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        m_socket.native().copy(address.sun_path, sizeof address.sun_path - 1);
        m_ready = m_lock >= 0 && ::flock(m_lock, LOCK_EX) == 0 && m_listener >= 0
            && ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
            && ::listen(m_listener, 4) == 0;
    }
    EndingAgent(EndingAgent const&) = delete;
    EndingAgent& operator=(EndingAgent const&) = delete;
    ~EndingAgent() { end(); }

    bool ready() const { return m_ready; }
    // Waits for a start's connection and closes it unanswered; false when none came.
    bool drop_a_connection()
    {
        pollfd waiting { m_listener, POLLIN, 0 };
        if (::poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(timeout).count())) != 1)
            return false;
        int const connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            ::close(connection);
        return connection >= 0;
    }
    // Its end, in the order in which an agent ends: the socket, then the lock.
    void end()
    {
        if (m_listener >= 0)
            ::close(std::exchange(m_listener, -1));
        ::unlink(m_socket.c_str());
        if (m_lock >= 0)
            ::close(std::exchange(m_lock, -1));
    }

private:
    fs::path m_socket;
    int m_lock = -1;
    int m_listener = -1;
    bool m_ready = false;
};

TEST_F(Entry, AStartWhileTheAgentBeforeItIsStillEndingWaitsForItsLockAndStarts)
{
    EndingAgent before(folder("data/nl.larkspire.computerapp"));
    ASSERT_TRUE(before.ready());
    auto agent = start({ "larkspire" });
    ASSERT_TRUE(before.drop_a_connection()) << "the start never tried to hand its command line over";
    before.end();
    auto const messages = run_agent_until_started(*agent);
    EXPECT_TRUE(std::ranges::any_of(messages, [](std::string const& message) {
        return message.starts_with("Waiting for the running agent to end: ");
    })) << test::read_text_file(error_file());
}

// A folder that nobody may write in, root included (whom permissions don't stop: the immutable attribute does),
// for as long as it lives.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(fs::path folder)
        : m_folder(std::move(folder))
    {
        fs::permissions(m_folder, fs::perms::owner_read | fs::perms::owner_exec);
        if (::geteuid() == 0)
            m_immutable = set_immutable(true);
    }
    ReadOnlyFolder(ReadOnlyFolder const&) = delete;
    ReadOnlyFolder& operator=(ReadOnlyFolder const&) = delete;
    ~ReadOnlyFolder()
    {
        if (m_immutable)
            set_immutable(false);
        fs::permissions(m_folder, fs::perms::owner_all);
    }
    bool read_only() const { return ::geteuid() != 0 || m_immutable; }

private:
    bool set_immutable(bool on) const
    {
        int const folder = ::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ::ioctl(folder, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(folder);
        return done;
    }

    fs::path m_folder;
    bool m_immutable = false;
};

TEST_F(Entry, AnUnwritableDataFolderStopsTheStartWithADialogAndALogLine)
{
    auto const data = folder("data/nl.larkspire.computerapp");
    // The log of an earlier run, which can still be written though the folder can't.
    std::ofstream(data / "logs.jsonl") << "";
    ReadOnlyFolder const read_only(data);
    ASSERT_TRUE(read_only.read_only()) << "the file system can't make the folder read-only for root";

    auto agent = start({ "larkspire" });
    std::string window;
    std::vector<std::string> const search { "search", "--onlyvisible", "--name", "^Larkspire kan niet starten$" };
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto const found = platform::run_program("xdotool", search, 10s);
            if (found && found->exit_code == 0)
                window = found->output.substr(0, found->output.find('\n'));
            return !window.empty();
        },
        timeout))
        << "no dialog: " << test::read_text_file(error_file());
    auto const reason = message_starting_with("Failed to build the application: ");
    ASSERT_TRUE(reason) << test::read_text_file(error_file());
    EXPECT_NE(reason->find(data.string()), std::string::npos) << *reason;
    EXPECT_NE(test::read_text_file(error_file()).find(*reason), std::string::npos);

    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(test::ask_to_close(std::stoull(window)));
    EXPECT_EQ(agent->wait_for_exit(timeout), 101) << "closing the dialog ends the start";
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
