#include "native_messaging/registration.h"

#include <fstream>

#include <gtest/gtest.h>

#include "native_messaging/ipc_fixture.h"
#include "platform/linux/xdg_browser_hosts.h"

namespace larkspire::native_messaging::registration {
namespace {

class Registration : public test::IpcTest {
protected:
    Registration() { std::ofstream(executable) << "#!/bin/sh\n"; }
    std::filesystem::path browser_manifest(std::string_view browser) const
    {
        return hosts.manifest_folder(browser).value() / "nl.larkspire.native_messaging.json";
    }
    void write(std::filesystem::path const& path, std::string const& text) const
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    std::filesystem::path executable = temp / "larkspire";
    platform::linux::XdgBrowserHosts hosts { (temp / "config").string(), (temp / "home").string(), temp / "root" };
};

TEST_F(Registration, WritesEachBrowsersManifestTwiceAndCountsTheBrowsersDone)
{
    register_executable(executable, build_settings(), folders, hosts);
    auto const& settings = build_settings();
    std::string const origin_manifest = fmt::format(R"({{
  "allowed_origins": [
    "chrome-extension://{}/"
  ],
  "description": "Larkspire Native Messaging Host",
  "name": "nl.larkspire.native_messaging",
  "path": "{}",
  "type": "stdio"
}})",
        settings.edge_extension_id, executable.string());
    std::pair<char const*, std::filesystem::path> const places[] = {
        { "chrome", temp / "config/google-chrome/NativeMessagingHosts" },
        { "chromium", temp / "config/chromium/NativeMessagingHosts" },
        { "edge", temp / "config/microsoft-edge/NativeMessagingHosts" },
        { "firefox", temp / "home/.mozilla/native-messaging-hosts" },
        { "opera", temp / "config/opera/NativeMessagingHosts" },
    };
    for (auto const& [browser, folder] : places) {
        SCOPED_TRACE(browser);
        auto const own = larkspire::test::read_text_file(
            data_folder() / "native_messaging" / fmt::format("nl.larkspire.native_messaging.{}.json", browser));
        EXPECT_EQ(larkspire::test::read_text_file(folder / "nl.larkspire.native_messaging.json"), own);
        if (std::string_view(browser) == "firefox") {
            auto const manifest = nlohmann::json::parse(own);
            EXPECT_EQ(manifest["allowed_extensions"], nlohmann::json::array({ settings.firefox_addon_id }));
            EXPECT_FALSE(manifest.contains("allowed_origins"));
        } else {
            EXPECT_EQ(own, origin_manifest);
        }
    }
    EXPECT_TRUE(
        was_logged(fmt::format("Native messaging host registered for {} (5 of 5 browsers)", executable.string())));
}

TEST_F(Registration, OneBrowserThatFailsLeavesTheOthersRegistered)
{
    std::filesystem::create_directories(browser_manifest("edge"));
    register_executable(executable, build_settings(), folders, hosts);
    auto const lines = logged();
    auto const failed = std::ranges::find_if(lines,
        [](auto const& line) { return line.starts_with("Failed to register native messaging host for Edge: "); });
    EXPECT_NE(failed, lines.end());
    for (auto const* browser : { "chrome", "chromium", "firefox", "opera" })
        EXPECT_TRUE(std::filesystem::is_regular_file(browser_manifest(browser))) << browser;
    EXPECT_TRUE(
        was_logged(fmt::format("Native messaging host registered for {} (4 of 5 browsers)", executable.string())));
}

TEST_F(Registration, DiagnoseSaysWhatStandsInTheWayOfABrowser)
{
    auto const manifest = browser_manifest("chrome");
    auto const policy = temp / "root/etc/opt/chrome/policies";
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::string expected;
    };
    Case const cases[] = {
        { "nothing registered", [] {},
            fmt::format(", native messaging host: registry key can't be read: {} does not exist, policy "
                        "NativeMessagingUserLevelHosts: not set",
                manifest.string()) },
        { "a manifest whose executable is gone", [&] { write(manifest, R"({"path":"/nowhere/larkspire"})"); },
            fmt::format(", native messaging host: manifest {} does not exist, policy NativeMessagingUserLevelHosts: "
                        "not set",
                manifest.string()) },
        { "registered, managed policy off",
            [&] {
                register_executable(executable, build_settings(), folders, hosts);
                write(policy / "managed/a.json", R"({"NativeMessagingUserLevelHosts":false})");
            },
            fmt::format(", native messaging host: manifest {} exists, policy NativeMessagingUserLevelHosts: managed=0",
                manifest.string()) },
        { "both policies", [&] { write(policy / "recommended/b.json", R"({"NativeMessagingUserLevelHosts":false})"); },
            fmt::format(", native messaging host: manifest {} exists, policy NativeMessagingUserLevelHosts: managed=0 "
                        "recommended=0",
                manifest.string()) },
        { "a policy of the wrong type",
            [&] { write(policy / "recommended/b.json", R"({"NativeMessagingUserLevelHosts":"0"})"); },
            fmt::format(", native messaging host: manifest {} exists, policy NativeMessagingUserLevelHosts: managed=0 "
                        "recommended can't be read: {} holds \"0\", not a boolean",
                manifest.string(), (policy / "recommended/b.json").string()) },
    };
    for (auto const& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        test_case.arrange();
        EXPECT_EQ(diagnose(BrowserType::Chrome, hosts), test_case.expected);
    }
}

} // namespace
} // namespace larkspire::native_messaging::registration
