// Start at login: the setting autostart carried out in the desktop's entry that starts the agent at login, which
// the agent never switches back on when the user switched it off there. Log lines go under
// larkspire_app_lib::autostart.
#pragma once

#include "app/menu.h"
#include "platform/desktop_entries.h"
#include "settings/settings.h"

namespace larkspire::app {

class AgentStartAtLogin final : public StartAtLogin {
public:
    // Both borrowed; they outlive this.
    AgentStartAtLogin(settings::SettingsStore&, platform::DesktopEntries&);

    // The entry is there but switched off; an entry that can't be read counts as not switched off.
    bool is_turned_off_in_task_manager() override;
    // Setting on: the entry is written unless the user switched it off ("Start at login is turned off in Task
    // Manager, so it stays off"). Setting off: an entry that is there (or can't be read) is removed; one switched
    // off stays. A failure to write or remove is "Failed to update the start at login: {}".
    void apply_setting() override;
    // Writes the entry for the running executable.
    Result<> enable() override;

private:
    settings::SettingsStore& m_store;
    platform::DesktopEntries& m_entries;
};

// The agent's executable as its entries and the browsers' host registrations start it: through ROOT/current in an
// installed copy.
Result<std::filesystem::path> agent_executable();
// The running executable as the agent's entries start it: through ROOT/current in an installed copy, named and
// described after the product, with its icon.
Result<platform::LaunchTarget> agent_launch_target();
// The entries of this user's desktop. Any thread.
platform::DesktopEntries& desktop_entries();

} // namespace larkspire::app
