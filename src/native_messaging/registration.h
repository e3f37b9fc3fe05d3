// The registration of the executable as every browser's native-messaging host of this user: a manifest per
// browser in the application data folder and in the folder where the browser looks for it.
#pragma once

#include <filesystem>
#include <string>

#include "base/build_settings.h"
#include "base/result.h"
#include "native_messaging/browser_type.h"
#include "platform/browser_hosts.h"
#include "platform/folders.h"

namespace larkspire::native_messaging::registration {

// The manifest for the browser, 2-space indented, members in name order; `path` the executable.
std::string manifest_text(BrowserType, std::filesystem::path const& executable, BuildSettings const&);

// Registers the agent's executable (the path its entries start, or why it is not known) for each browser in turn;
// a browser that fails is logged and the others go on. The last line says for how many browsers it worked, at
// warning level when not for all.
void register_host(
    Result<std::filesystem::path> const& executable, platform::Folders const&, platform::BrowserHosts const&);
// The same for a given executable and extension ids.
void register_executable(std::filesystem::path const& executable, BuildSettings const&, platform::Folders const&,
    platform::BrowserHosts const&);

// ", native messaging host: {}, policy NativeMessagingUserLevelHosts: {}" for the bridge's log line.
std::string diagnose(BrowserType, platform::BrowserHosts const&);

} // namespace larkspire::native_messaging::registration
