// The release description that the update endpoint answers with and the backend's announcements carry, read
// into the update record of this platform.
#pragma once

#include <array>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "updater/update_state.h"

namespace larkspire::updater {

inline constexpr std::string_view update_target = "linux";
inline constexpr std::string_view update_arch = "x86_64";
// The platform keys tried in order: with the package kind (a signed tar archive), then without.
inline constexpr std::array<std::string_view, 2> platform_keys { "linux-x86_64-tar", "linux-x86_64" };

// The record of this platform. The errors are the texts the update check logs.
Result<UpdateRecord> read_release_manifest(Json const& release);

// The announcement flags: true only for a JSON object whose member is the boolean true.
bool release_flag(Json const& release, std::string_view name);

} // namespace larkspire::updater
