// The import of the earlier generation's settings, proxy and login, and the reads of its keyring.
#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "install/python_fixture.h"
#include "install/python_import.h"
#include "settings/settings.h"
#include "support/fake_credentials.h"

namespace larkspire {
namespace {

using namespace std::chrono_literals;
using python_migration::ImportedLogin;
using python_migration::Settings;

// "secret" as the earlier generation stored it: UTF-16LE.
std::string utf16le(std::u16string_view text)
{
    std::string bytes;
    for (char16_t const unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

class PythonImport : public test::PythonAppTest {
protected:
    // The import's targets on a fresh store, recording what reaches the agent's higher modules.
    python_migration::ImportTargets targets()
    {
        return {
            .store = settings::open_store(root() / fmt::format("settings-{}.json", ++m_stores)),
            .keyring = m_keyring,
            .credential_time_limit = 1s,
            .has_own_login = [this] { return m_own_login; },
            .store_login = [this](ImportedLogin const& login) -> Result<> {
                m_stored_login = login;
                return m_store_login_result;
            },
            .store_proxy_password = [this](std::string const& password) -> Result<> {
                m_proxy_password = password;
                return {};
            },
            .clear_clients = [this] { ++m_cleared; },
        };
    }
    void put_login(std::string const& json) { m_keyring->put("Larkspire", "auth_token", utf16le(to_utf16(json))); }
    static std::u16string to_utf16(std::string const& ascii) { return { ascii.begin(), ascii.end() }; }

    int m_stores = 0;
    Result<bool> m_own_login = false;
    Result<> m_store_login_result = {};
    std::optional<ImportedLogin> m_stored_login;
    std::optional<std::string> m_proxy_password;
    int m_cleared = 0;
};

TEST_F(PythonImport, TheOutcomeSaysWhetherTheEarlierGenerationsSettingsMayGo)
{
    auto const valid = R"({"access_token":"a","refresh_token":"r","expires":"2030-01-01T00:00:00+00:00"})";
    struct Row {
        char const* name;
        std::optional<Settings> settings;
        Result<bool> own_login;
        std::function<void(test::FakeCredentials&)> keyring;
        Result<> store_result;
        bool expected;
        std::optional<std::string> line; // Logged by that row.
    };
    Settings const some { { "boot_start_enabled", "1" } };
    auto const none = [](test::FakeCredentials&) {};
    for (auto const& row :
        std::vector<Row> {
            { "settings absent", std::nullopt, true, none, {}, true, std::nullopt },
            { "own login unreadable", some, error_text("locked"), none, {}, false,
                "Can't check this app's login, the Python app's isn't imported: locked" },
            { "own login present", some, true, none, {}, true,
                "This app has its own login, the Python app's settings aren't imported" },
            { "earlier login unreadable", some, false,
                [](test::FakeCredentials& keyring) {
                    keyring.fail(test::FakeCredentials::Operation::Read, { .code = 5, .detail = "denied" });
                },
                {}, false, "The Python app's login isn't imported: Reading Larkspire failed with error 5: denied" },
            { "no earlier login", some, false, none, {}, true, "Migrated from the Python app, which had no login" },
            { "earlier login unusable", some, false, [&](test::FakeCredentials&) { put_login("{\"access_token\":1}"); },
                {}, true, "The Python app's login can't be read, the user logs in again" },
            { "earlier login stored", some, false, [&](test::FakeCredentials&) { put_login(valid); }, {}, true,
                "Migrated from the Python app, with its login" },
            { "storing the earlier login failed", some, false, [&](test::FakeCredentials&) { put_login(valid); },
                error_text("store full"), false, "Failed to store the Python app's login: store full" },
        }) {
        SCOPED_TRACE(row.name);
        m_keyring = std::make_shared<test::FakeCredentials>();
        row.keyring(*m_keyring);
        m_own_login = row.own_login;
        m_store_login_result = row.store_result;
        auto const import = targets();
        EXPECT_EQ(python_migration::import_python_settings(import, row.settings), row.expected);
        if (row.line) {
            EXPECT_TRUE(logged(*row.line)) << *row.line;
        }
        bool const imported = row.settings && row.own_login && !*row.own_login;
        EXPECT_EQ(settings::get_bool(import.store, "autostart").has_value(), imported);
    }
}

TEST_F(PythonImport, AKeyringThatHangsCostsTheTimeLimitAndFailsTheImport)
{
    m_keyring->hold();
    auto const import = targets();
    EXPECT_FALSE(python_migration::import_python_settings(import, Settings { { "user_id", "u" } }));
    EXPECT_TRUE(logged("The Python app's login isn't imported: Reading auth_token took longer than 1 seconds"));
    m_keyring->release();
}

TEST_F(PythonImport, IdentityProxyAndAutostartReachTheAgentsStores)
{
    m_keyring->put("Larkspire", "proxy_password", utf16le(u"pässwörd"));
    auto const import = targets();
    EXPECT_TRUE(python_migration::import_python_settings(import,
        Settings { { "computer_id", "c-1" }, { "computer_name", "PC" }, { "organization_id", "o-1" },
            { "organization_name", "Org" }, { "user_name", "Ann" }, { "proxy_host", "proxy.test" },
            { "proxy_port", "+3128" }, { "proxy_auth_enabled", "True" }, { "proxy_username", "ann" },
            { "boot_start_enabled", "0" } }));
    EXPECT_EQ(auth::read_identity(import.store),
        (settings::Identity { .computer_id = "c-1",
            .computer_name = "PC",
            .user_id = std::nullopt,
            .user_name = "Ann",
            .organization_id = "o-1",
            .organization_name = "Org" }));
    EXPECT_EQ(json::dump(import.store.value("proxy").value()),
        R"({"host":"proxy.test","isAuthEnabled":true,"isManual":false,"port":3128,"username":"ann"})");
    EXPECT_EQ(m_proxy_password, "pässwörd");
    EXPECT_EQ(m_cleared, 1);
    EXPECT_EQ(settings::get_bool(import.store, "autostart"), false);
    EXPECT_TRUE(logged("Imported the Python app's computer c-1 of organization o-1"));
    EXPECT_TRUE(logged("Imported the Python app's proxy settings")) << testing::PrintToString(messages());
    EXPECT_TRUE(logged("Imported the Python app's autostart: false"));
}

TEST_F(PythonImport, AProxyNeedsAHostOrTheManualChoice)
{
    struct Row {
        Settings settings;
        std::optional<std::string> stored;
    };
    for (auto const& row : std::vector<Row> {
             { { { "proxy_manual_enabled", "False" } }, std::nullopt },
             { { { "proxy_host", "" }, { "proxy_port", "8080" } }, std::nullopt },
             { { { "proxy_manual_enabled", "TRUE" }, { "proxy_port", "8080 " } },
                 R"({"host":"","isAuthEnabled":false,"isManual":true,"port":null,"username":""})" },
         }) {
        auto const import = targets();
        (void)python_migration::import_python_settings(import, row.settings);
        auto const stored = import.store.value("proxy");
        EXPECT_EQ(stored ? std::optional(json::dump(*stored)) : std::nullopt, row.stored);
    }
    EXPECT_EQ(m_proxy_password, std::nullopt);
}

TEST(PythonLogin, TheEarlierLoginBecomesATokenOnlyWhenComplete)
{
    struct Row {
        std::string expires;
        std::string refresh;
        std::optional<std::int64_t> seconds;
    };
    for (auto const& row : std::vector<Row> {
             { "2030-01-02T03:04:05+02:00", "r", 1893546245 },
             { "2030-01-02T01:04:05Z", "r", 1893546245 },
             { "2030-01-02t01:04:05.123456z", "r", 1893546245 },
             { "2030-01-01T20:34:05-04:30", "r", 1893546245 },
             { "2030-01-02T01:04:05", "r", std::nullopt },
             { "2030-02-30T01:04:05Z", "r", std::nullopt },
             { "2030-01-02T01:04:05+24:00", "r", std::nullopt },
             { "2030-01-02T01:04:05Z", "", std::nullopt },
         }) {
        SCOPED_TRACE(row.expires);
        auto const login = python_migration::parse_python_login(
            fmt::format(R"({{"access_token":"a","refresh_token":"{}","expires":"{}"}})", row.refresh, row.expires));
        EXPECT_EQ(login.has_value(), row.seconds.has_value());
        if (login && row.seconds) {
            EXPECT_EQ(*login, (ImportedLogin { .access_token = "a", .refresh_token = "r", .expires = *row.seconds }));
        }
    }
}

TEST(PythonKeyring, TheAccountsOwnEntryIsReadAndDecoded)
{
    test::FakeCredentials keyring;
    // The service's entry belongs to another account: the compound one is the account's.
    keyring.put("Larkspire", "someone", utf16le(u"not this"));
    keyring.put("auth_token@Larkspire", "auth_token", utf16le(u"tøken"));
    EXPECT_EQ(python_migration::sys::read_keyring_password(keyring, "auth_token").value(), "tøken");
    EXPECT_EQ(python_migration::sys::read_keyring_password(keyring, "proxy_password").value(), std::nullopt);

    for (auto const& [bytes, text] : std::vector<std::pair<std::string, std::string>> {
             { "abc", "abc" }, // Odd: UTF-8.
             { std::string("\x00\xD8z\x00", 4),
                 std::string("\x00\xEF\xBF\xBDz\x00", 6) }, // A lone surrogate: UTF-8, repaired.
             { utf16le(u"\U0001F600"), "\U0001F600" },      // A surrogate pair.
             { "", "" },
         })
        EXPECT_EQ(python_migration::decode_secret(bytes), text);
}

} // namespace
} // namespace larkspire
