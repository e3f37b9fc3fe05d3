#include "app/application.h"

#include <gtest/gtest.h>

#include "auth/auth_state.h"
#include "support/fake_app_frame.h"
#include "updater/update_state.h"

namespace larkspire::app {
namespace {

using framework::PluginKind;

TEST(Application, RegistersThePluginsStateAndHandlersInOrder)
{
    auto settings = configured_build_settings();
    settings.updater_key = "test updater key";
    auto const context = make_context(settings);
    test::FakeAppFrame frame;
    register_application(frame, context, { "/opt/larkspire/larkspire", "cloud" });

    EXPECT_EQ(frame.plugin_kinds(),
        (std::vector<PluginKind> { PluginKind::SingleInstance, PluginKind::Log, PluginKind::DeepLink,
            PluginKind::Autostart, PluginKind::Opener, PluginKind::Dialog, PluginKind::Updater, PluginKind::Store }));
    ASSERT_NE(frame.plugin<framework::SingleInstancePlugin>(), nullptr);
    EXPECT_TRUE(frame.plugin<framework::SingleInstancePlugin>()->on_second_start);
    EXPECT_EQ(frame.plugin<framework::DeepLinkPlugin>()->schemes, std::vector<std::string> { "larkspire" });
    EXPECT_TRUE(frame.plugin<framework::AutostartPlugin>()->launch_arguments.empty());
    EXPECT_EQ(frame.plugin<framework::UpdaterPlugin>()->public_key, "test updater key");

    EXPECT_NE(frame.app().try_state<updater::UpdateState>(), nullptr);
    EXPECT_NE(frame.app().try_state<auth::AuthState>(), nullptr);
    EXPECT_TRUE(frame.setup);
    EXPECT_TRUE(frame.on_menu_event);
    EXPECT_TRUE(frame.on_invoke);
}

TEST(Application, TheConfigurationComesFromTheBuildSettings)
{
    auto const config = make_context(configured_build_settings()).config;
    EXPECT_EQ(config.product_name, "Larkspire");
    EXPECT_EQ(config.version, "2.0.8");
    EXPECT_EQ(config.identifier, "nl.larkspire.computerapp");
    EXPECT_EQ(config.package_name, "larkspire-app");
    EXPECT_EQ(config.description, "Larkspire computer app");
    EXPECT_EQ(config.deep_link_schemes, std::vector<std::string> { "larkspire" });
}

} // namespace
} // namespace larkspire::app
