#include "app/setup.h"

#include <fmt/format.h>

#include "app/all_users_copy.h"
#include "app/cloud_mode.h"
#include "base/debug_text.h"
#include "build_settings.h"
#include "base/thread.h"
#include "log_upload.h"
#include "logs/log.h"
#include "logs/repeat_summaries.h"
#include "platform/linux/xdg_folders.h"
#include "platform/platform_word.h"
#include "settings.h"

namespace larkspire::app {

namespace {

// The threads of the log pipeline live as long as the application.
struct LogThreads {
    NamedThread summaries;
};

} // namespace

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

Result<> setup(AppHandle const& app, std::vector<std::string> const& arguments)
{
    auto const& settings = build_settings();
    platform::linux::XdgFolders const folders(settings.identifier, platform::linux::XdgEnvironment::of_process());
    log_upload::init_log_dir(folders);
    // FIXME: the log upload thread joins the summaries thread with the log upload.
    if (auto summaries = logs::start_repeat_summaries(nullptr))
        app.manage<LogThreads>(std::move(*summaries));
    else
        LOG_ERROR("larkspire_app_lib::logs", "{}", summaries.error().message);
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

    // The store is loaded here, once, so that a corrupt file is set aside at start and not at the first write.
    auto const store_path = folders.app_data_folder() / "settings.json";
    app.set_settings_store_path(store_path);
    settings::open_store(store_path);
    return {};
}

} // namespace larkspire::app
