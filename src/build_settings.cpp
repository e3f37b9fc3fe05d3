#include "build_settings.h"

#include "build_config.h"

namespace larkspire {

BuildSettings const& build_settings()
{
    static BuildSettings const settings {
        .product_name = build_config::product_name,
        .version = build_config::version,
        .identifier = build_config::identifier,
        .commit = build_config::commit,
    };
    return settings;
}

} // namespace larkspire
