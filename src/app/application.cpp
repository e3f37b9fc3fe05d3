#include "app/application.h"

#include "app/command_access.h"
#include "app/handlers.h"
#include "app/setup.h"
#include "auth/auth_state.h"
#include "updater/update_state.h"

namespace larkspire::app {

framework::Context make_context(BuildSettings const& settings)
{
    return {
        .config = {
            .product_name = settings.product_name,
            .version = settings.version,
            .identifier = settings.identifier,
            .package_name = settings.package_name,
            .description = settings.description,
            .deep_link_schemes = { std::string(deep_link_scheme) },
            .updater_public_key = settings.updater_key,
        },
        .grants = command_grants(),
    };
}

void register_application(
    framework::AppFrame& frame, framework::Context const& context, std::vector<std::string> arguments)
{
    frame.register_plugin(framework::SingleInstancePlugin { .on_second_start = second_instance });
    frame.register_plugin(framework::LogPlugin {});
    frame.register_plugin(framework::DeepLinkPlugin { .schemes = context.config.deep_link_schemes });
    frame.register_plugin(framework::AutostartPlugin { .launch_arguments = {} });
    frame.register_plugin(framework::OpenerPlugin {});
    frame.register_plugin(framework::DialogPlugin {});
    frame.register_plugin(framework::UpdaterPlugin { .public_key = context.config.updater_public_key });
    frame.register_plugin(framework::StorePlugin {});

    frame.manage<updater::UpdateState>();
    frame.manage<auth::AuthState>();

    frame.set_setup([arguments = std::move(arguments)](AppHandle const& app) { return setup(app, arguments); });
    frame.set_menu_event_handler(on_menu_event);
    frame.set_invoke_handler(invoke_handler);
}

} // namespace larkspire::app
