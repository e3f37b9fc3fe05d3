// The whole agent's update: the real larkspire, installed in a version folder with the link "current", finds a
// release on the test backend's update endpoint, downloads the package (a tar archive holding the agent built
// with a higher version) signed with Debian's minisign under a key made here, offers it, installs it when the
// update window's command answers, and restarts into the new version. A package whose signature doesn't match
// is refused. A copy for all users installs the user's own copy from the same package and later hands over to it.
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/agent_driver.h"
#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/private_keyring.h"
#include "support/spawned_process.h"
#include "support/temp_folder.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 60s;

std::string base64(std::string_view bytes)
{
    std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
        sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);
    return text;
}

void write_file(std::filesystem::path const& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Runs a tool of the test machine to its end; its standard error goes to a file beside `folder`'s others.
void run_tool(std::filesystem::path const& folder, std::vector<std::string> argv)
{
    auto const errors = folder / "tool-stderr.txt";
    test::SpawnedProcess tool({ .program = argv.front(), .argv = argv, .environment = {}, .standard_error = errors });
    auto const code = tool.wait_for_exit(timeout);
    ASSERT_EQ(code, 0) << fmt::format("{}: {}", argv.front(), test::read_text_file(errors));
}

bool process_exists(pid_t pid)
{
    return ::kill(pid, 0) == 0;
}

class UpdateEndToEnd : public test::AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        auto const& folder = m_folder.path();

        // The key pair of this test, without a password.
        ASSERT_NO_FATAL_FAILURE(run_tool(folder,
            { "/usr/bin/minisign", "-G", "-W", "-f", "-p", (folder / "key.pub").string(), "-s",
                (folder / "key.sec").string() }));
        auto config = json::parse(test::read_text_file(m_backend->developer_config()));
        config["updaterKey"] = base64(test::read_text_file(folder / "key.pub"));
        write_file(folder / "developer.json", config.dump());

        // The package: the higher version's executable, its version named in the signature's trusted comment.
        ASSERT_NO_FATAL_FAILURE(make_package(LARKSPIRE_NEXT_BINARY, LARKSPIRE_NEXT_VERSION, m_package, m_signature));

        // The running agent, as a user installs it: ROOT/<version>/larkspire and ROOT/current linking there.
        std::filesystem::create_directories(root() / LARKSPIRE_VERSION);
        std::error_code linked;
        std::filesystem::create_hard_link(LARKSPIRE_BINARY, root() / LARKSPIRE_VERSION / "larkspire", linked);
        if (linked)
            std::filesystem::copy_file(LARKSPIRE_BINARY, root() / LARKSPIRE_VERSION / "larkspire");
        std::filesystem::create_directory_symlink(LARKSPIRE_VERSION, root() / "current");
    }
    void TearDown() override
    {
        AgentTest::TearDown();
        if (m_restarted > 0 && process_exists(m_restarted)) {
            ::kill(m_restarted, SIGTERM);
            EXPECT_TRUE(test::wait_until([&] { return !process_exists(m_restarted); }, timeout));
        }
    }

    std::filesystem::path root() const { return m_folder / "root"; }

    // `binary` without its debug sections in a gzip tar archive, signed with "version:`version`" as the trusted
    // comment, as a release is.
    void make_package(
        std::filesystem::path const& binary, std::string const& version, std::string& package, std::string& signature)
    {
        auto const& folder = m_folder.path();
        auto const content = folder / ("package-" + version);
        std::filesystem::create_directory(content);
        ASSERT_NO_FATAL_FAILURE(run_tool(
            folder, { "/usr/bin/objcopy", "--strip-debug", binary.string(), (content / "larkspire").string() }));
        auto const archive = folder / ("package-" + version + ".tar.gz");
        ASSERT_NO_FATAL_FAILURE(
            run_tool(folder, { "/usr/bin/tar", "-czf", archive.string(), "-C", content.string(), "larkspire" }));
        ASSERT_NO_FATAL_FAILURE(run_tool(folder,
            { "/usr/bin/minisign", "-S", "-s", (folder / "key.sec").string(), "-t", "version:" + version, "-m",
                archive.string(), "-x", archive.string() + ".minisig" }));
        package = test::read_text_file(archive);
        signature = base64(test::read_text_file(archive.string() + ".minisig"));
    }

    // The endpoint's release and the package at its download URL.
    void offer_release(std::string const& package) { offer_release(package, m_signature); }
    void offer_release(std::string const& package, std::string const& signature,
        std::string const& running = LARKSPIRE_VERSION, std::string const& offered = LARKSPIRE_NEXT_VERSION)
    {
        write_file(m_folder / "served.tar.gz", package);
        std::string const download = "/downloads/larkspire-" + offered + ".tar.gz";
        json const release { { "version", "v" + offered }, { "notes", "A test release" },
            { "pub_date", "2026-12-19T12:00:00Z" },
            { "platforms",
                { { "linux-x86_64", { { "url", m_backend->origin() + download }, { "signature", signature } } } } } };
        auto const scripted = m_backend->script(json::array({
            { { "method", "GET" }, { "path", "/api/v1/public/computerapp/update/linux/x86_64/" + running },
                { "count", -1 }, { "json", release } },
            { { "method", "GET" }, { "path", download }, { "count", -1 },
                { "bodyFile", (m_folder / "served.tar.gz").string() } },
        }));
        ASSERT_TRUE(scripted) << scripted.error().message;
    }

    void start_agent()
    {
        m_agent = std::make_unique<test::AgentProcess>(m_folder / "developer.json",
            std::map<std::string, std::optional<std::string>> {
                { "LARKSPIRE_TEST_DRIVER", (m_folder / "driver.sock").string() } });
        m_agent->set_program(root() / "current" / "larkspire");
        m_agent->start();
    }

    test::TempFolder m_folder;
    std::string m_package;
    std::string m_signature;
    pid_t m_restarted = -1;
};

TEST_F(UpdateEndToEnd, TheOfferedUpdateInstallsAndTheNewVersionStartsInItsPlace)
{
    // A version before the running one, which the install removes.
    std::filesystem::create_directories(root() / "0.0.1");
    std::ofstream(root() / "0.0.1" / "larkspire") << "oldest";
    ASSERT_NO_FATAL_FAILURE(offer_release(m_package));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(m_agent->wait_for_log("Downloaded update " LARKSPIRE_NEXT_VERSION, timeout)) << m_agent->log_text();
    ASSERT_TRUE(
        m_agent->wait_for_log("Showing the window that offers optional update " LARKSPIRE_NEXT_VERSION, timeout))
        << m_agent->log_text();

    test::AgentDriver driver(m_folder / "driver.sock");
    auto const answer = driver.invoke("update", "answer_update_offer", { { "isInstall", true } });
    // The agent may end before its answer goes out.
    if (answer) {
        EXPECT_EQ(*answer, false) << "the update was downloaded: it installs at once";
    }
    EXPECT_EQ(m_agent->wait_for_exit(timeout), 0) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("Installing update " LARKSPIRE_NEXT_VERSION " (Requested)")) << m_agent->log_text();

    // The new version reports the update at its start, from the same settings.
    std::string const updated = "Updated from " LARKSPIRE_VERSION " to " LARKSPIRE_NEXT_VERSION;
    ASSERT_TRUE(m_agent->wait_for_log(updated, timeout)) << m_agent->log_text();
    for (auto const& line : m_agent->log_lines()) {
        if (line["message"] == updated)
            m_restarted = line["processId"].get<pid_t>();
    }
    EXPECT_TRUE(m_agent->logged_starting_with("Starting Larkspire " LARKSPIRE_NEXT_VERSION " ")) << m_agent->log_text();
    EXPECT_EQ(std::filesystem::read_symlink(root() / "current"), LARKSPIRE_NEXT_VERSION);
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / LARKSPIRE_NEXT_VERSION / "larkspire"));
    EXPECT_TRUE(std::filesystem::is_regular_file(root() / LARKSPIRE_VERSION / "larkspire"));
    EXPECT_FALSE(std::filesystem::exists(root() / "0.0.1")) << "only the new and the previous version stay";

    // The installer's launcher in the applications menu and the new version's host registration start the agent
    // through the link, so that the next update leaves neither behind.
    auto const through_link = (root() / "current" / "larkspire").string();
    auto const launcher = test::read_text_file(m_agent->home() / "data" / "applications" / "Larkspire.desktop");
    EXPECT_NE(launcher.find("Exec=\"" + through_link + "\"\n"), std::string::npos) << launcher;
    auto const manifest = m_agent->home() / "config/chromium/NativeMessagingHosts/nl.larkspire.native_messaging.json";
    EXPECT_TRUE(test::wait_until(
        [&] {
            auto const text = test::read_text_file(manifest);
            return !text.empty() && json::parse(text, nullptr, false).value("path", "") == through_link;
        },
        timeout))
        << test::read_text_file(manifest);
}

TEST_F(UpdateEndToEnd, APackageWhoseSignatureDoesNotMatchIsRefused)
{
    auto tampered = m_package;
    tampered[tampered.size() / 2] = static_cast<char>(tampered[tampered.size() / 2] ^ 0x01);
    ASSERT_NO_FATAL_FAILURE(offer_release(tampered));
    ASSERT_NO_FATAL_FAILURE(start_agent());
    ASSERT_TRUE(m_agent->wait_for_log("Update download failed: the signature does not match the data", timeout))
        << m_agent->log_text();
    // Installing now waits for a download, which is refused again: the agent stays as it is.
    test::AgentDriver driver(m_folder / "driver.sock");
    ASSERT_TRUE(
        m_agent->wait_for_log("Showing the window that offers optional update " LARKSPIRE_NEXT_VERSION, timeout))
        << m_agent->log_text();
    EXPECT_EQ(driver.invoke("update", "answer_update_offer", { { "isInstall", true } }).value_or(json()), true);
    auto const downloads = m_backend->wait_for_requests(
        "method=GET&path=/downloads/larkspire-" LARKSPIRE_NEXT_VERSION ".tar.gz", 2, timeout);
    ASSERT_TRUE(downloads) << downloads.error().message;
    EXPECT_EQ(downloads->size(), 2u) << m_agent->log_text();
    EXPECT_TRUE(m_agent->running());
    EXPECT_FALSE(m_agent->logged_starting_with("Installing update")) << m_agent->log_text();
    EXPECT_FALSE(m_agent->logged("Downloaded update " LARKSPIRE_NEXT_VERSION)) << m_agent->log_text();
    EXPECT_EQ(std::filesystem::read_symlink(root() / "current"), LARKSPIRE_VERSION);
}

// An older release, validly signed with its own version, offered as a newer one: its executable would install
// itself under its own version and point "current" at it. Here the running agent is the higher version, and the
// package holds the lower one.
TEST_F(UpdateEndToEnd, AnOlderSignedReleaseOfferedAsANewerOneIsRefused)
{
    std::filesystem::create_directories(root() / LARKSPIRE_NEXT_VERSION);
    std::filesystem::copy_file(LARKSPIRE_NEXT_BINARY, root() / LARKSPIRE_NEXT_VERSION / "larkspire");
    std::filesystem::remove(root() / "current");
    std::filesystem::create_directory_symlink(LARKSPIRE_NEXT_VERSION, root() / "current");
    std::string older;
    std::string older_signature;
    ASSERT_NO_FATAL_FAILURE(make_package(LARKSPIRE_BINARY, LARKSPIRE_VERSION, older, older_signature));
    ASSERT_NO_FATAL_FAILURE(offer_release(older, older_signature, LARKSPIRE_NEXT_VERSION, "99.0.0"));
    ASSERT_NO_FATAL_FAILURE(start_agent());

    std::string const refused
        = "Update download failed: the package is version " LARKSPIRE_VERSION ", not the offered 99.0.0";
    ASSERT_TRUE(m_agent->wait_for_log(refused, timeout)) << m_agent->log_text();
    ASSERT_TRUE(m_agent->wait_for_log("Showing the window that offers optional update 99.0.0", timeout))
        << m_agent->log_text();
    // Installing now waits for a download, which is refused again: the agent stays as it is.
    test::AgentDriver driver(m_folder / "driver.sock");
    EXPECT_EQ(driver.invoke("update", "answer_update_offer", { { "isInstall", true } }).value_or(json()), true);
    auto const refusals = [&] {
        return std::ranges::count_if(
            m_agent->log_lines(), [&](json const& line) { return line["message"] == refused; });
    };
    ASSERT_TRUE(test::wait_until([&] { return refusals() == 2; }, timeout)) << m_agent->log_text();
    EXPECT_TRUE(m_agent->running());
    EXPECT_FALSE(m_agent->logged_starting_with("Installing update")) << m_agent->log_text();
    EXPECT_EQ(std::filesystem::read_symlink(root() / "current"), LARKSPIRE_NEXT_VERSION);
}

TEST_F(UpdateEndToEnd, TheCopyForAllUsersInstallsTheUsersOwnCopyAndThenHandsOverToIt)
{
    ASSERT_NO_FATAL_FAILURE(offer_release(m_package));
    auto const machine = m_folder / "machine" / "larkspire";
    std::filesystem::create_directories(machine.parent_path());
    std::filesystem::copy_file(LARKSPIRE_BINARY, machine);
    write_file(machine.parent_path() / "all-users", "");
    m_agent = std::make_unique<test::AgentProcess>(m_folder / "developer.json");
    m_agent->set_program(machine);
    m_agent->start();

    // No own copy yet: it installs one from the package and ends.
    EXPECT_EQ(m_agent->wait_for_exit(timeout), 0) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("This is the copy for all users. This user has no own copy, or one that couldn't be "
                                "started: installing it"))
        << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged([](std::string_view text) {
        return text.starts_with("Starting /")
            && text.ends_with("/LarkspireInstall-" LARKSPIRE_NEXT_VERSION " for this user");
    })) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged("Started the installer, exiting")) << m_agent->log_text();

    // The installed copy starts and is the one the user's key names.
    std::string const banner = "Starting Larkspire " LARKSPIRE_NEXT_VERSION " ";
    ASSERT_TRUE(m_agent->wait_for_log_starting_with(banner, timeout)) << m_agent->log_text();
    auto const own_root = m_agent->home() / ".local" / "lib" / "larkspire";
    EXPECT_TRUE(std::filesystem::is_regular_file(own_root / LARKSPIRE_NEXT_VERSION / "larkspire"));
    EXPECT_EQ(test::read_text_file(m_agent->home() / "config" / "Larkspire" / "Larkspire" / "default-value"),
        (own_root / "current").string() + "\n");
    auto const own_copy_pid = [&](std::string_view arguments) {
        for (auto const& line : m_agent->log_lines()) {
            auto const& message = line["message"].get_ref<std::string const&>();
            if (message.starts_with(banner) && message.find(arguments) != std::string::npos)
                return line["processId"].get<pid_t>();
        }
        return pid_t { -1 };
    };
    m_restarted = own_copy_pid("with args []");
    ASSERT_GT(m_restarted, 0) << m_agent->log_text();
    ::kill(m_restarted, SIGTERM);
    ASSERT_TRUE(test::wait_until([&] { return !process_exists(m_restarted); }, timeout));

    // From now on a start of the copy for all users is a start of the own copy, with the same arguments.
    m_agent->start({ "--from-the-menu" });
    EXPECT_EQ(m_agent->wait_for_exit(timeout), 0) << m_agent->log_text();
    ASSERT_TRUE(test::wait_until([&] { return own_copy_pid("[\"--from-the-menu\"]") > 0; }, timeout))
        << m_agent->log_text();
    m_restarted = own_copy_pid("[\"--from-the-menu\"]");
    auto const downloads
        = m_backend->requests("method=GET&path=/downloads/larkspire-" LARKSPIRE_NEXT_VERSION ".tar.gz");
    ASSERT_TRUE(downloads) << downloads.error().message;
    EXPECT_EQ(downloads->size(), 1u) << "the hand-over downloads nothing";
}

} // namespace
} // namespace larkspire
