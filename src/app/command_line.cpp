#include "app/command_line.h"

#include <algorithm>

#include "base/utf8.h"

namespace larkspire::app {

namespace {

std::span<std::string const> after_program_path(std::span<std::string const> arguments)
{
    return arguments.empty() ? arguments : arguments.subspan(1);
}

} // namespace

std::vector<std::string> read_command_line(int argc, char const* const* argv)
{
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(std::max(argc, 0)));
    for (int index = 0; index < argc; ++index)
        arguments.push_back(to_utf8_lossy(std::string(argv[index])));
    return arguments;
}

bool selects_host_mode(std::span<std::string const> arguments, std::span<std::string_view const> markers)
{
    return std::ranges::any_of(after_program_path(arguments), [&](std::string const& argument) {
        // An empty marker (a build setting left blank) would match every argument.
        return std::ranges::any_of(markers,
            [&](std::string_view marker) { return !marker.empty() && argument.find(marker) != std::string::npos; });
    });
}

bool selects_cloud_mode(std::span<std::string const> arguments)
{
    return std::ranges::any_of(
        after_program_path(arguments), [](std::string const& argument) { return argument == "cloud"; });
}

} // namespace larkspire::app
