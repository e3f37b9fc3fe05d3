#include "app/command_line.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_settings.h"

namespace larkspire::app {
namespace {

TEST(CommandLine, ReadsEveryArgumentAsText)
{
    char const* argv[] = { "/opt/larkspire/larkspire", "x\xFF", "\xE2\x82\xAC\xE2\x82", "cloud" };
    EXPECT_EQ(read_command_line(4, argv),
        (std::vector<std::string> {
            "/opt/larkspire/larkspire", "x\xEF\xBF\xBD", "\xE2\x82\xAC\xEF\xBF\xBD", "cloud" }));
    EXPECT_TRUE(read_command_line(0, nullptr).empty());
}

TEST(CommandLine, HostModeWhenAnArgumentAfterTheFirstHoldsAMarker)
{
    auto const& settings = build_settings();
    auto const markers = settings.host_mode_markers();
    struct Case {
        std::vector<std::string> arguments;
        bool host;
    };
    Case const cases[] = {
        { { "larkspire", "chrome-extension://pmdoalbkcjnefgihpmdoalbkcjnefgih/" }, true },
        { { "larkspire", "chrome-extension://ebhkamfpdncgolijebhkamfpdncgolij/" }, true },
        { { "larkspire", "/home/u/.mozilla/native-messaging-hosts/nl.larkspire.native_messaging.json",
              settings.firefox_addon_id },
            true },
        { { "larkspire", "--parent-window=0", "nl.larkspire.native_messaging" }, true },
        { { "larkspire", "x", "prefix" + settings.firefox_addon_id + "suffix" }, true },
        // Only the program path holds the marker.
        { { "chrome-extension://pmdoalbkcjnefgihpmdoalbkcjnefgih/" }, false },
        { { "/opt/nl.larkspire.native_messaging/larkspire", "cloud" }, false },
        { { "larkspire", "pmdoalbkcjnefgihpmdoalbkcjnefgi" }, false }, // one character short
        { { "larkspire" }, false },
        { {}, false },
    };
    for (auto const& [arguments, host] : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(arguments, " | ")));
        EXPECT_EQ(selects_host_mode(arguments, markers), host);
    }
}

TEST(CommandLine, CloudModeOnlyForAnArgumentAfterTheFirstThatIsExactlyCloud)
{
    struct Case {
        std::vector<std::string> arguments;
        bool cloud;
    };
    Case const cases[] = {
        { { "x", "cloud" }, true },
        { { "x", "other", "cloud" }, true },
        { { "x", "Cloud" }, false },
        { { "x", "--cloud" }, false },
        { { "x", "cloud=1" }, false },
        { { "x", " cloud" }, false },
        { { "cloud" }, false },
        { { "x" }, false },
        { {}, false },
    };
    for (auto const& [arguments, cloud] : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(arguments, " | ")));
        EXPECT_EQ(selects_cloud_mode(arguments), cloud);
    }
}

} // namespace
} // namespace larkspire::app
