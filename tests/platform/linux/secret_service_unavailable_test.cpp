// The Secret Service store when the service is missing or locked, on a private D-Bus session of this test's
// own: a bus that can start no services, and on it, for some tests, a gnome-keyring that no prompt can
// reach. The session is set up before the first D-Bus call of the process, since GLib keeps that connection.
#include "platform/linux/secret_service_credentials.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "auth/credentials.h"
#include "support/spawned_process.h"

namespace larkspire::platform::linux {
namespace {

using namespace std::chrono_literals;
namespace credentials = auth::credentials;
namespace accounts = auth::credentials::accounts;

constexpr std::string_view service = "nl.larkspire.computerapp";

// A session bus with no service files, so a missing Secret Service stays missing.
constexpr std::string_view bus_configuration = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// The session's folders, removed with the session.
class SessionFolder {
public:
    SessionFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "larkspire-session-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        m_path = pattern;
    }
    SessionFolder(SessionFolder const&) = delete;
    SessionFolder& operator=(SessionFolder const&) = delete;
    ~SessionFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

class PrivateSession {
public:
    PrivateSession()
    {
        std::ofstream(m_folder / "bus.conf") << bus_configuration;
        m_bus = std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = "dbus-daemon",
            .argv
            = { "dbus-daemon", "--config-file=" + (m_folder / "bus.conf").string(), "--nofork", "--print-address=1" },
            .standard_error = {},
            .read_output = true,
            .stop_grace = 5s,
        });
        auto const address = m_bus->read_line(10s);
        if (!address)
            throw std::runtime_error("dbus-daemon gave no address");
        m_address = *address;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    }
    ~PrivateSession()
    {
        // GLib ends the process when the session bus goes away, unless told otherwise.
        if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(bus, false);
            g_object_unref(bus);
        }
    }

    // gnome-keyring on the private bus, its login keyring unlocked with a password from standard input.
    // Without a prompter on the bus, whatever would ask the user fails at once.
    std::unique_ptr<test::SpawnedProcess> start_keyring() const
    {
        auto const runtime = m_folder / "runtime";
        std::filesystem::create_directories(runtime);
        std::filesystem::create_directories(m_folder / "home");
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        char const* path = std::getenv("PATH");
        auto keyring = std::make_unique<test::SpawnedProcess>(test::SpawnOptions {
            .program = "gnome-keyring-daemon",
            .argv = { "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" },
            .environment = { { "HOME", (m_folder / "home").string() }, { "XDG_RUNTIME_DIR", runtime.string() },
                { "XDG_DATA_HOME", (m_folder / "data").string() },
                { "XDG_CONFIG_HOME", (m_folder / "config").string() }, { "DBUS_SESSION_BUS_ADDRESS", m_address },
                { "PATH", path ? path : "/usr/bin:/bin" } },
            .standard_error = {},
            .inherit_environment = false,
            .input = "private-keyring-password",
            .read_output = true,
            .stop_grace = 5s,
        });
        return keyring;
    }

private:
    SessionFolder m_folder;
    std::unique_ptr<test::SpawnedProcess> m_bus;
    std::string m_address;
};

class SecretServiceUnavailableTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_session = new PrivateSession; }
    static void TearDownTestSuite()
    {
        delete s_session;
        s_session = nullptr;
    }

    static inline PrivateSession* s_session = nullptr;
    SecretServiceCredentials m_store;
};

// Waits until the keyring answers on the bus; it owns its name a moment after it starts.
testing::AssertionResult answers(SecretServiceCredentials& store)
{
    auto const deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        auto const value = store.read(service, "readiness");
        if (value)
            return testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return testing::AssertionFailure() << "the keyring doesn't answer: " << value.error().detail;
        std::this_thread::sleep_for(20ms);
    }
}

void lock_default_collection()
{
    GError* error = nullptr;
    std::unique_ptr<SecretService, decltype(&g_object_unref)> secrets(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error), &g_object_unref);
    ASSERT_TRUE(secrets) << error->message;
    std::unique_ptr<SecretCollection, decltype(&g_object_unref)> collection(
        secret_collection_for_alias_sync(
            secrets.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error),
        &g_object_unref);
    ASSERT_TRUE(collection) << (error ? error->message : "no default collection");
    GList objects { collection.get(), nullptr, nullptr };
    EXPECT_EQ(secret_service_lock_sync(secrets.get(), &objects, nullptr, nullptr, &error), 1)
        << (error ? error->message : "");
}

// The three operations' failures, in the order write, read, delete.
std::vector<Result<>> every_operation(Credentials& store)
{
    std::vector<Result<>> results;
    results.push_back(credentials::write(store, service, accounts::auth_token, "token"));
    auto read = credentials::read(store, service, accounts::auth_token);
    results.push_back(read ? Result<>() : std::unexpected(read.error()));
    results.push_back(credentials::remove(store, service, accounts::auth_token));
    return results;
}

TEST_F(SecretServiceUnavailableTest, WithoutASecretServiceEachCallFailsNamingTheAccountAndWhy)
{
    auto const results = every_operation(m_store);
    std::string_view const operations[] = { "Writing", "Reading", "Deleting" };
    for (std::size_t index = 0; index < results.size(); ++index) {
        SCOPED_TRACE(operations[index]);
        ASSERT_FALSE(results[index]);
        EXPECT_EQ(results[index].error().message,
            fmt::format("{} credential auth_token failed with error {}: The name org.freedesktop.secrets was not "
                        "provided by any .service files",
                operations[index], static_cast<int>(G_DBUS_ERROR_SERVICE_UNKNOWN)));
    }
}

TEST_F(SecretServiceUnavailableTest, ALockedKeyringFailsEachCallInsteadOfLookingEmpty)
{
    auto const keyring = s_session->start_keyring();
    ASSERT_TRUE(answers(m_store));
    ASSERT_TRUE(credentials::write(m_store, service, accounts::auth_token, "token"));
    lock_default_collection();

    auto const results = every_operation(m_store);

    std::string_view const messages[] = {
        "Writing credential auth_token failed with error 2: Cannot create an item in a locked collection",
        "Reading credential auth_token failed with error 2: Cannot read a locked item",
        "Deleting credential auth_token failed with error 2: Cannot delete a locked item",
    };
    for (std::size_t index = 0; index < results.size(); ++index) {
        SCOPED_TRACE(messages[index]);
        ASSERT_FALSE(results[index]);
        EXPECT_EQ(results[index].error().message, messages[index]);
    }
}

} // namespace
} // namespace larkspire::platform::linux
