#include "platform/computer.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace larkspire::platform {

std::string host_name()
{
    std::array<char, 256> buffer {};
    if (gethostname(buffer.data(), buffer.size() - 1) != 0)
        return {};
    std::string name(buffer.data());
    // Some systems keep the fully qualified name; the host's own name is the part before the domain.
    if (auto const dot = name.find('.'); dot != std::string::npos)
        name.resize(dot);
    return name;
}

std::string user_name()
{
    long const suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr
        || found->pw_name == nullptr)
        return {};
    return found->pw_name;
}

} // namespace larkspire::platform
