// One agent per user: a second start hands its command line to the running agent over a Unix socket in the
// application data folder and ends. This is the message that goes over it, one JSON object of at most
// max_second_start_size bytes: {"arguments": [texts, program path first], "workingFolder": text}.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace larkspire::framework {

inline constexpr std::size_t max_second_start_size = 256 * 1024;
// The socket's and its lock file's names in the application data folder.
inline constexpr std::string_view instance_socket_name = "instance.sock";
inline constexpr std::string_view instance_lock_name = "instance.lock";

struct SecondStart {
    std::vector<std::string> arguments = {}; // Program path first.
    std::string working_folder = {};
    friend bool operator==(SecondStart const&, SecondStart const&) = default;
};

// Invalid UTF-8 in an argument becomes U+FFFD.
std::string encode_second_start(SecondStart const&);
Result<SecondStart> decode_second_start(std::string_view message);

} // namespace larkspire::framework
