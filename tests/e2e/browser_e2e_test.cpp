// The browser road of the whole agent: the real larkspire on a desktop of the test's own (Xvfb with openbox),
// signed in to the test backend, with Debian's Chromium in a window, the test extension loaded and the agent's
// own host registration. Scripts attach to a page of the backend by URL pattern, read its HTML and information;
// at the end the extension's log reaches the backend, or, when the extension stays silent, its storage as a
// tar.gz archive.
#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credentials.h"
#include "base/build_settings.h"
#include "base/encoding.h"
#include "platform/linux/secret_service_credentials.h"
#include "support/agent_process.h"
#include "support/agent_test.h"
#include "support/chromium.h"
#include "support/private_keyring.h"
#include "support/stored_token.h"
#include "support/test_backend.h"
#include "support/window_session.h"

namespace larkspire {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto timeout = 60s;

// Name → content of the regular files of a tar.gz, as libarchive reads them.
std::map<std::string, std::string> unpack(std::string const& bytes)
{
    std::map<std::string, std::string> files;
    archive* reader = archive_read_new();
    archive_read_support_filter_gzip(reader);
    archive_read_support_format_tar(reader);
    if (archive_read_open_memory(reader, bytes.data(), bytes.size()) == ARCHIVE_OK) {
        archive_entry* entry = nullptr;
        while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
            std::string content(static_cast<std::size_t>(archive_entry_size(entry)), '\0');
            archive_read_data(reader, content.data(), content.size());
            files[archive_entry_pathname(entry)] = std::move(content);
        }
    }
    archive_read_free(reader);
    return files;
}

class BrowserEndToEnd : public test::AgentTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        m_desktop = test::WindowSession::start(LARKSPIRE_WINDOW_HELPER);
        ASSERT_TRUE(m_desktop) << "no display with openbox";
        ASSERT_NO_FATAL_FAILURE(store_token("access-browser", "refresh-browser"));
        // The agent registers its host for the test extension, whose origin makes the executable the host.
        auto developer = json::parse(test::read_text_file(m_backend->developer_config()));
        developer["extensionIds"] = { { "chrome", test::test_extension_id }, { "edge", test::test_extension_id },
            { "firefox", "larkspire-test@example.org" } };
        m_config = m_folder / "developer.json";
        std::ofstream(m_config) << developer.dump();
        m_agent = std::make_unique<test::AgentProcess>(
            m_config, std::map<std::string, std::optional<std::string>> {}, m_backend.get());
        m_agent->start();
        ASSERT_TRUE(m_agent->wait_for_log("Connected to the backend")) << m_agent->log_text();
        ASSERT_TRUE(test::wait_until(
            [&] {
                return fs::exists(
                    m_agent->home() / "config/chromium/NativeMessagingHosts/nl.larkspire.native_messaging.json");
            },
            timeout))
            << m_agent->log_text();

        for (auto const* page : { "browser", "quiet" }) {
            auto const scripted = m_backend->script(
                json { { "path", fmt::format("/e2e/{}.html", page) }, { "method", "GET" }, { "count", -1 },
                    { "html",
                        fmt::format("<html><head><title>Larkspire {0} page</title></head><body><p id=\"greeting\">"
                                    "Hallo {0}</p></body></html>",
                            page) } });
            ASSERT_TRUE(scripted) << scripted.error().message;
        }
        auto const digest = hex_decode(m_backend->spki_sha256());
        ASSERT_TRUE(digest);
        m_browser = std::make_unique<test::Chromium>(fs::path(LARKSPIRE_SOURCE_DIR) / "tests/extension",
            m_agent->home() / "config/chromium",
            std::vector<std::string> {
                m_backend->url("localhost", "/e2e/browser.html"), m_backend->url("localhost", "/e2e/quiet.html") },
            std::map<std::string, std::string> { { "HOME", m_agent->home().string() },
                { "XDG_CONFIG_HOME", (m_agent->home() / "config").string() },
                { "XDG_DATA_HOME", (m_agent->home() / "data").string() },
                { std::string(developer_config_variable), m_config.string() } },
            m_folder / "chromium.log",
            test::ChromiumOptions { .headless = false,
                .arguments = { "--ignore-certificate-errors-spki-list=" + base64_encode(*digest),
                    "--window-position=0,0", "--window-size=1200,900" } });
        ASSERT_TRUE(test::wait_until(
            [&] { return m_agent->log_text().find("identified as CHROMIUM") != std::string::npos; }, timeout))
            << m_agent->log_text() << test::read_text_file(m_folder / "chromium.log");
    }
    void TearDown() override
    {
        m_browser.reset();
        AgentTest::TearDown();
        m_desktop.reset();
    }

    // Runs the script on the page whose name the pattern matches; gives the completion's data.
    json run(std::string const& id, std::string const& page, std::string const& code)
    {
        auto const pattern = fmt::format("^https://localhost:{}/e2e/{}\\\\.html$", m_backend->port(), page);
        json const request {
            { "executionId", id },
            { "scripts",
                { { { "path", "main.js" },
                    { "code", fmt::format("browserStart({{ patterns: [\"{}\"] }});\n{}", pattern, code) } } } },
            { "browserExtensionVersions", { { "CHROMIUM", "1.0.0" } } },
        };
        auto sent = m_backend->control("POST", "/executions", request);
        EXPECT_TRUE(sent) << sent.error().message;
        auto received = m_backend->control("GET", fmt::format("/executions/{}/completion?wait=60000", id));
        if (!received)
            return nullptr;
        return (*received)["data"];
    }
    std::vector<json> uploads(std::string const& kind, std::string const& id)
    {
        auto const found
            = m_backend->control("GET", fmt::format("/uploads?kind={}&executionId={}&count=1&wait=30000", kind, id));
        EXPECT_TRUE(found) << found.error().message;
        return found ? (*found)["uploads"].get<std::vector<json>>() : std::vector<json>();
    }
    static std::string body_of(json const& upload)
    {
        auto decoded = base64_decode(upload["bodyBase64"].get<std::string>());
        return decoded ? *decoded : std::string();
    }

    test::TempFolder m_folder;
    std::unique_ptr<test::WindowSession> m_desktop;
    fs::path m_config;
    std::unique_ptr<test::Chromium> m_browser;
};

TEST_F(BrowserEndToEnd, AScriptReadsAPageOfChromiumAndTheExtensionsLogOrStorageReachTheBackend)
{
    std::string const first = "7d3c1c4e-2a61-4f0e-9a57-0f6a5ad0c001";
    auto const completion = run(first, "browser",
        "const html = browser.getPageHtml();\n"
        "output(\"greeting\", html.includes(\"<p id=\\\"greeting\\\">Hallo browser</p>\"));\n"
        "output(\"title\", browser.getTitle());\n");
    ASSERT_FALSE(completion.is_null()) << m_agent->log_text();
    EXPECT_TRUE(completion["error"].is_null()) << completion.dump() << m_agent->log_text();
    EXPECT_EQ(completion["outputs"], (json { { "greeting", true }, { "title", "Larkspire browser page" } }));
    EXPECT_EQ(completion["browser_extension_versions"], (json { { "CHROMIUM", "1.0.0" } }));

    auto const dumps = uploads("htmldump", first);
    ASSERT_EQ(dumps.size(), 1u) << m_agent->log_text();
    auto const dumped = json::parse(body_of(dumps[0]));
    ASSERT_TRUE(dumped.is_string());
    EXPECT_NE(dumped.get<std::string>().find("Hallo browser"), std::string::npos);

    auto const logs = uploads("browserlogs", first);
    ASSERT_EQ(logs.size(), 1u) << m_agent->log_text();
    EXPECT_TRUE(logs[0]["id"].get<std::string>().starts_with("CHROMIUM-"));
    auto const entries = json::parse(body_of(logs[0]));
    ASSERT_TRUE(entries.is_array() && !entries.empty()) << entries.dump();
    EXPECT_EQ(entries.back()["message"], "start " + m_backend->url("localhost", "/e2e/browser.html"));

    // The extension stays silent on the quiet page: its storage is archived instead, the session's start in it.
    std::string const second = "7d3c1c4e-2a61-4f0e-9a57-0f6a5ad0c002";
    auto const quiet = run(second, "quiet", "output(\"url\", browser.getUrl());\n");
    ASSERT_FALSE(quiet.is_null()) << m_agent->log_text();
    EXPECT_TRUE(quiet["error"].is_null()) << quiet.dump() << m_agent->log_text();
    EXPECT_EQ(quiet["outputs"]["url"], m_backend->url("localhost", "/e2e/quiet.html"));
    auto const archives = uploads("browserstorage", second);
    ASSERT_EQ(archives.size(), 1u) << m_agent->log_text();
    EXPECT_TRUE(archives[0]["id"].get<std::string>().starts_with("CHROMIUM-Default-")) << archives[0]["id"];
    auto const files = unpack(body_of(archives[0]));
    ASSERT_FALSE(files.empty());
    EXPECT_TRUE(files.contains("CURRENT"));
    bool const logged = std::ranges::any_of(files, [&](auto const& file) {
        return file.second.find("start " + m_backend->url("localhost", "/e2e/quiet.html")) != std::string::npos;
    });
    EXPECT_TRUE(logged) << "the extension's log of the quiet session is in its storage";
}

} // namespace
} // namespace larkspire
