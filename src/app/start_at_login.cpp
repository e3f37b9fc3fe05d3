#include "app/start_at_login.h"

#include "base/build_settings.h"
#include "base/try.h"
#include "logs/log.h"
#include "platform/linux/xdg_desktop_entries.h"
#include "platform/process.h"
#include "updater/package.h"

namespace larkspire::app {

namespace {

constexpr char target[] = "larkspire_app_lib::autostart";

} // namespace

AgentStartAtLogin::AgentStartAtLogin(settings::SettingsStore& store, platform::DesktopEntries& entries)
    : m_store(store)
    , m_entries(entries)
{
}

bool AgentStartAtLogin::is_turned_off_in_task_manager()
{
    auto const state = m_entries.autostart_state();
    return state && *state == platform::AutostartState::SwitchedOff;
}

void AgentStartAtLogin::apply_setting()
{
    Result<> updated;
    if (settings::get_bool(m_store, settings::keys::autostart).value_or(false)) {
        if (is_turned_off_in_task_manager()) {
            LOG_INFO(target, "Start at login is turned off in Task Manager, so it stays off");
            return;
        }
        updated = enable();
    } else {
        auto const state = m_entries.autostart_state();
        if (state && *state != platform::AutostartState::Enabled)
            return;
        updated = m_entries.disable_autostart();
    }
    if (!updated)
        LOG_ERROR(target, "Failed to update the start at login: {}", updated.error().message);
}

Result<> AgentStartAtLogin::enable()
{
    return m_entries.enable_autostart(TRY(agent_launch_target()));
}

Result<std::filesystem::path> agent_executable()
{
    return updater::package::launch_target_of(TRY(platform::executable_path())).executable;
}

Result<platform::LaunchTarget> agent_launch_target()
{
    return updater::package::launch_target_of(TRY(platform::executable_path()));
}

platform::DesktopEntries& desktop_entries()
{
    static platform::linux::XdgDesktopEntries* const entries = new platform::linux::XdgDesktopEntries(
        platform::linux::XdgDesktopPaths::of_process(build_settings().identifier, build_settings().product_name));
    return *entries;
}

} // namespace larkspire::app
