// The platform's name as the backend, scripts and texts see it: the one place that says which platform this is.
#pragma once

#include <string_view>

namespace larkspire::platform {

inline constexpr std::string_view platform_word = "linux";
// For texts that spell the platform in capitals.
inline constexpr std::string_view platform_word_upper = "LINUX";

} // namespace larkspire::platform
