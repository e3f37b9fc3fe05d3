// The whole agent taking over the earlier generation: its settings, proxy and install path in the registry's
// stand-in, its login and proxy password in the keyring, its files folder, install folder and launchers in the
// agent's private home. The agent imports them, connects with the imported login, and removes what is left.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "auth/token.h"
#include "base/build_settings.h"
#include "base/debug_text.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_process.h"
#include "support/private_keyring.h"
#include "support/test_backend.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Text as the earlier generation kept it in its keyring: UTF-16LE.
std::string utf16le(std::string_view ascii)
{
    std::string bytes;
    for (char const c : ascii) {
        bytes.push_back(c);
        bytes.push_back('\0');
    }
    return bytes;
}

class EarlierGenerationEndToEnd : public test::PrivateKeyringTest {
protected:
    void TearDown() override
    {
        if (m_agent && m_agent->running()) {
            EXPECT_EQ(m_agent->stop(), 0) << m_agent->standard_error();
        }
    }

    platform::linux::SecretServiceCredentials m_store;
    std::unique_ptr<test::TestBackend> m_backend;
    std::unique_ptr<test::AgentProcess> m_agent;
};

TEST_F(EarlierGenerationEndToEnd, ItsSettingsProxyAndLoginAreImportedAndItsFilesRemoved)
{
    ASSERT_NO_FATAL_FAILURE(PrivateKeyringTest::SetUp());
    auto started = test::TestBackend::start();
    ASSERT_TRUE(started) << started.error().message;
    m_backend = std::move(*started);
    m_agent = std::make_unique<test::AgentProcess>(*m_backend);
    auto const home = m_agent->home();

    // Its login, one that the backend issued, and its proxy password.
    auto const issued = m_backend->control("POST", "/tokens",
        nlohmann::json {
            { "accessToken", "access-earlier" }, { "refreshToken", "refresh-earlier" }, { "expiresIn", 3600 } });
    ASSERT_TRUE(issued) << issued.error().message;
    auto const expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + 1h);
    auto const login = nlohmann::json { { "access_token", "access-earlier" }, { "refresh_token", "refresh-earlier" },
        { "expires", fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", expires) } };
    ASSERT_TRUE(m_store.write("Larkspire", "auth_token", utf16le(login.dump())));
    ASSERT_TRUE(m_store.write("proxy_password@Larkspire", "proxy_password", utf16le("secret")));

    // Its install folder, files folder, launchers and settings.
    auto const install = home / "opt" / "Larkspire";
    fs::create_directories(install / "_internal");
    std::ofstream(install / "Larkspire.exe") << "program";
    auto const files = home / "config" / "Larkspire-files";
    fs::create_directories(files);
    std::ofstream(files / "update.log") << "updated\n";
    auto const launcher = home / "data" / "applications" / "Larkspire.exe.desktop";
    auto const at_login = home / "config" / "autostart" / "larkspire-old.desktop";
    for (auto const& entry : { launcher, at_login }) {
        fs::create_directories(entry.parent_path());
        std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Larkspire\nExec=\""
                             << (install / "Larkspire.exe").string() << "\" --tray\n";
    }
    auto const key = home / "config" / "registry" / "Software" / "Larkspire" / "Larkspire.json";
    fs::create_directories(key.parent_path());
    std::ofstream(key) << nlohmann::ordered_json {
        { "Path", install.string() },
        { "computer_id", "computer-earlier" },
        { "computer_name", "Earlier PC" },
        { "organization_id", "organization-earlier" },
        { "organization_name", "Earlier Org" },
        { "proxy_host", "proxy.invalid" },
        { "proxy_port", 3128 },
        { "proxy_auth_enabled", "1" },
        { "proxy_username", "ann" },
        { "boot_start_enabled", "0" },
        { "unrelated", "stays" },
    }.dump();

    m_agent->start();
    ASSERT_TRUE(m_agent->wait_for_log("Removed the Python app's settings and login")) << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged(
        fmt::format("Found the Python app: settings present, files folders [{}], install folder Some({}), no MSI",
            debug_quoted(files.string()), debug_quoted(install.string()))))
        << m_agent->log_text();
    for (auto const* line :
        { "Imported the Python app's computer computer-earlier of organization organization-earlier",
            "Imported the Python app's proxy settings", "Imported the Python app's autostart: false",
            "Migrated from the Python app, with its login" })
        EXPECT_TRUE(m_agent->logged(line)) << line << "\n" << m_agent->log_text();
    EXPECT_TRUE(m_agent->logged(fmt::format("Removed the Python app's files folder {}", files.string())));
    EXPECT_TRUE(m_agent->logged(fmt::format("Python app's shortcut: removed {}", at_login.string())));
    EXPECT_TRUE(m_agent->logged(fmt::format("Python app's shortcut: pointed to this app: {}", launcher.string())));

    // The imported login is the agent's now: it connects with it.
    ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
    auto const stored = auth::credentials::read(m_store, build_settings().identifier, "auth_token");
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(auth::read_stored_form(**stored).value().access_token, "access-earlier");
    EXPECT_EQ(auth::credentials::read(m_store, build_settings().identifier, "proxy_password").value(), "secret");

    auto const settings = nlohmann::json::parse(test::read_text_file(m_agent->data_folder() / "settings.json"));
    // The identity imported went on to the backend's subscription reply, which replaced it.
    EXPECT_EQ(settings["proxy"],
        (nlohmann::json { { "host", "proxy.invalid" }, { "isAuthEnabled", true }, { "isManual", false },
            { "port", 3128 }, { "username", "ann" } }));
    EXPECT_EQ(settings["autostart"], false);

    // What is left of the earlier generation is gone.
    EXPECT_FALSE(fs::exists(files));
    EXPECT_FALSE(fs::exists(install / "_internal"));
    EXPECT_FALSE(fs::exists(at_login));
    EXPECT_NE(test::read_text_file(launcher).find(fmt::format("Exec=\"{}\"", fs::canonical(LARKSPIRE_BINARY).string())),
        std::string::npos)
        << test::read_text_file(launcher);
    EXPECT_EQ(nlohmann::json::parse(test::read_text_file(key)),
        (nlohmann::json { { "Path", install.string() }, { "unrelated", "stays" } }));
    EXPECT_EQ(m_store.read("Larkspire", "auth_token").value(), std::nullopt);
    EXPECT_EQ(m_store.read("proxy_password@Larkspire", "proxy_password").value(), std::nullopt);
}

} // namespace
} // namespace larkspire
