// The command line as the entry point reads it, and the two choices it makes from it: the role (agent or
// native-messaging host) and cloud mode. The first argument is the program path; no choice looks at it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace larkspire::app {

// The arguments as UTF-8 text, program path first; each maximal invalid subpart of an argument becomes one U+FFFD.
std::vector<std::string> read_command_line(int argc, char const* const* argv);

// Whether an argument after the first contains one of the markers anywhere in it.
bool selects_host_mode(std::span<std::string const> arguments, std::span<std::string_view const> markers);

// Whether an argument after the first is exactly "cloud".
bool selects_cloud_mode(std::span<std::string const> arguments);

} // namespace larkspire::app
