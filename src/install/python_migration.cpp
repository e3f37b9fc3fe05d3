#include "install/python_migration.h"

#include <utility>

#include "logs/log.h"

namespace larkspire::python_migration {

std::optional<NamedThread> detect_python_app(Migration const& migration)
{
    auto app = find_python_app(migration.sources);
    if (!app)
        return std::nullopt;
    LOG_INFO(log_target, "{}", found_line(*app));
    // Browsers start this program's host from here on, before the earlier one's processes go.
    migration.register_host();
    if (app->install_folder)
        sys::stop_python_processes(migration.sources, *app->install_folder);
    bool const may_remove_settings = import_python_settings(migration.import, app->settings);
    auto thread = NamedThread::start("python migration",
        [parts = migration.switch_off, app = std::move(*app), may_remove_settings](
            std::stop_token stop) { sys::switch_off_python_app(parts, app, may_remove_settings, stop); });
    if (!thread) {
        LOG_ERROR(log_target, "Failed to start switching off the Python app: {}", thread.error().message);
        return std::nullopt;
    }
    return std::move(*thread);
}

} // namespace larkspire::python_migration
