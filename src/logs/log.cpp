// Stand-in output until the log pipeline is built: records go to standard error.
#include "logs/log.h"

#include <cstdio>

namespace larkspire::logs {

bool enabled(Level level, std::string_view target)
{
    return level <= Level::Warning || target.starts_with("larkspire_app_lib") || target == "rpa" || target == "script";
}

void write(Level, std::string_view target, Location, std::string message)
{
    std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(target.size()), target.data(), message.c_str());
}

} // namespace larkspire::logs
