#include "app/command_access.h"

#include <algorithm>

#include "app/commands.h"
#include "framework/bridge.h"

namespace larkspire::app {

namespace {

std::string kebab(std::string_view command)
{
    std::string name(command);
    std::ranges::replace(name, '_', '-');
    return name;
}

} // namespace

std::string allow_permission(std::string_view command)
{
    return "allow-" + kebab(command);
}

std::string deny_permission(std::string_view command)
{
    return "deny-" + kebab(command);
}

std::vector<framework::CommandGrant> command_grants()
{
    framework::CommandGrant grant;
    grant.windows.assign(command_windows.begin(), command_windows.end());
    for (auto const& command : command_table())
        grant.commands.emplace_back(command.name);
    return { std::move(grant) };
}

bool may_call(std::string_view window_label, std::string_view command)
{
    static auto const grants = command_grants();
    return framework::is_granted(grants, window_label, command);
}

} // namespace larkspire::app
