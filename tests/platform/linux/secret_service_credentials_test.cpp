// The Secret Service store on a real gnome-keyring: run inside scripts/with-test-session.
#include "platform/linux/secret_service_credentials.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/credentials.h"
#include "support/spawned_process.h"

namespace larkspire::platform::linux {
namespace {

namespace credentials = auth::credentials;
namespace accounts = auth::credentials::accounts;

// A service of its own per test, so that nothing else in the keyring, nor a test running beside this one,
// is read or deleted.
class SecretServiceCredentialsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (auto account : { accounts::auth_token, accounts::proxy_password })
            EXPECT_TRUE(m_store.remove(m_service, account));
    }

    SecretServiceCredentials m_store;
    std::string const m_service = fmt::format("nl.larkspire.computerapp.test-{}-{}", ::getpid(), ++s_services);

private:
    static inline std::atomic<int> s_services = 0;
};

// What a read gave, in one comparable text.
std::string shown(Result<std::optional<std::string>> const& value)
{
    if (!value)
        return "error: " + value.error().message;
    return value->value_or("(none)");
}

// Writes the bytes as another program does: secret-tool stores its standard input unchanged.
void store_with_secret_tool(std::string_view service, std::string_view account, std::string_view bytes)
{
    test::SpawnedProcess secret_tool({
        .program = "secret-tool",
        .argv = { "secret-tool", "store", "--label=foreign", "xdg:schema", "nl.larkspire.computerapp.Credential",
            "service", std::string(service), "account", std::string(account) },
        .standard_error = {},
        .input = std::string(bytes),
    });
    ASSERT_EQ(secret_tool.wait_for_exit(std::chrono::seconds(30)), 0) << "secret-tool failed";
}

TEST_F(SecretServiceCredentialsTest, NothingStoredReadsAsNoneAndDeletesWithoutError)
{
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::auth_token)), "(none)");
    auto const removed = credentials::remove(m_store, m_service, accounts::proxy_password);
    EXPECT_TRUE(removed) << removed.error().message;
}

TEST_F(SecretServiceCredentialsTest, AnEmptyValueReadsAsEmptyTextNotAsNone)
{
    ASSERT_TRUE(credentials::write(m_store, m_service, accounts::proxy_password, ""));
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::proxy_password)), "");
}

TEST_F(SecretServiceCredentialsTest, OverwritesAndKeepsAccountsApart)
{
    std::string const token = R"({"accessToken":"a","refreshToken":"r","expires":1700000000})";
    ASSERT_TRUE(credentials::write(m_store, m_service, accounts::auth_token, "old"));
    ASSERT_TRUE(credentials::write(m_store, m_service, accounts::auth_token, token));
    ASSERT_TRUE(credentials::write(m_store, m_service, accounts::proxy_password, "p\xc3\xa4ss"));

    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::auth_token)), token);
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::proxy_password)), "p\xc3\xa4ss");

    ASSERT_TRUE(credentials::remove(m_store, m_service, accounts::auth_token));
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::auth_token)), "(none)");
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::proxy_password)), "p\xc3\xa4ss");
    // Another service with the same account is another credential.
    EXPECT_EQ(shown(credentials::read(m_store, m_service + ".other", accounts::proxy_password)), "(none)");
}

TEST_F(SecretServiceCredentialsTest, KeepsEveryByteValueUnchanged)
{
    std::string bytes;
    for (int byte = 0; byte < 256; ++byte)
        bytes += static_cast<char>(byte);
    ASSERT_TRUE(m_store.write(m_service, accounts::auth_token, bytes));
    auto const value = m_store.read(m_service, accounts::auth_token);
    ASSERT_TRUE(value) << value.error().detail;
    EXPECT_EQ(*value, std::optional(bytes));
}

TEST_F(SecretServiceCredentialsTest, AValueThatIsNotUtf8FailsToReadWithTheIndexOfTheBadByte)
{
    store_with_secret_tool(m_service, accounts::auth_token, "tok\xe9n");
    EXPECT_EQ(shown(credentials::read(m_store, m_service, accounts::auth_token)),
        "error: invalid utf-8 sequence of 1 bytes from index 3");
}

TEST_F(SecretServiceCredentialsTest, CallsFromSeveralThreadsAtOnceEachGetTheirOwnValue)
{
    std::vector<std::string> failures(4);
    {
        std::vector<std::jthread> threads;
        for (std::size_t index = 0; index < failures.size(); ++index)
            threads.emplace_back([&, index] {
                auto const service = fmt::format("{}.thread-{}", m_service, index);
                for (int round = 0; round < 5 && failures[index].empty(); ++round) {
                    auto const value = fmt::format("value {} {}", index, round);
                    auto const written = credentials::write(m_store, service, accounts::auth_token, value);
                    auto const read = credentials::read(m_store, service, accounts::auth_token);
                    if (!written)
                        failures[index] = written.error().message;
                    else if (!read)
                        failures[index] = read.error().message;
                    else if (*read != value)
                        failures[index] = fmt::format("read {} after writing {}", read->value_or("none"), value);
                }
                if (auto removed = credentials::remove(m_store, service, accounts::auth_token); !removed)
                    failures[index] = removed.error().message;
            });
    }
    for (std::size_t index = 0; index < failures.size(); ++index)
        EXPECT_EQ(failures[index], "") << "thread " << index;
}

} // namespace
} // namespace larkspire::platform::linux
