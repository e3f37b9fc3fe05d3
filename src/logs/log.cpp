#include "logs/log.h"

#include "logs/pipeline.h"

namespace larkspire::logs {

namespace {

// The levels the agent's logger lets through before the filter: info for every target, debug for the program's
// own module tree and the script targets (a target equal to one of these or continuing with "::"). Trace never.
bool within_target_level(Level level, std::string_view target)
{
    if (level <= Level::Info)
        return true;
    if (level == Level::Trace)
        return false;
    for (std::string_view root : { "larkspire_app_lib", "rpa", "script" }) {
        if (target.starts_with(root) && (target.size() == root.size() || target.substr(root.size()).starts_with("::")))
            return true;
    }
    return false;
}

} // namespace

bool enabled(Level level, std::string_view target)
{
    if (host_mode())
        return level <= Level::Debug;
    return within_target_level(level, target) && filter(level, target);
}

void write(Level level, std::string_view target, Location location, std::string message)
{
    Record record { .level = level, .target = target, .location = location, .message = std::move(message) };
    if (host_mode())
        format_entry(std::move(record), "nativeMessaging-host");
    else
        app_log_target(std::move(record));
}

} // namespace larkspire::logs
