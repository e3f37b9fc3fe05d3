#include "app/setup.h"

#include <fmt/format.h>

#include "app/all_users_copy.h"
#include "app/cloud_mode.h"
#include "base/debug_text.h"
#include "build_settings.h"
#include "log_upload.h"
#include "logs/log.h"
#include "platform/linux/xdg_folders.h"
#include "platform/platform_word.h"

namespace larkspire::app {

std::string debug_list(std::span<std::string const> arguments)
{
    std::string out = "[";
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        if (index != 0)
            out += ", ";
        append_debug_quoted(out, arguments[index]);
    }
    out += "]";
    return out;
}

std::string start_banner(std::span<std::string const> arguments)
{
    auto const& settings = build_settings();
    // Linux has no integrity levels, so admin and integrity are "n/a". X11 never scales a program's coordinates,
    // so the process works in each monitor's own pixels, as per-monitor v2 awareness does on the original platform.
    return fmt::format("Starting {} {} (commit {}) {} with args {}, admin: {}, integrity: {}, DPI awareness: {}",
        settings.product_name, settings.version, settings.short_commit(), platform::platform_word,
        debug_list(arguments.empty() ? arguments : arguments.subspan(1)), "n/a", "n/a", "per monitor v2");
}

Result<> setup(AppHandle const&, std::vector<std::string> const& arguments)
{
    auto const& settings = build_settings();
    log_upload::init_log_dir(
        platform::linux::XdgFolders(settings.identifier, platform::linux::XdgEnvironment::of_process()));
    LOG_INFO("larkspire_app_lib", "{}", start_banner(arguments));

    if (!cloud_mode() && is_all_users_copy()) {
        LOG_INFO("larkspire_app_lib::machine_copy::sys",
            "This is the copy for all users. This user has no own copy, or one that couldn't be started: installing "
            "it");
        // FIXME: restore the detected proxy and start the per-user install once they exist.
        return {};
    }

    if (cloud_mode()) {
        LOG_INFO("larkspire_app_lib::cloud", "Cloud mode");
        // FIXME: the display set-up and the cloud thread follow with cloud mode's parts.
    }
    return {};
}

} // namespace larkspire::app
