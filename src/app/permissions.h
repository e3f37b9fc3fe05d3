// The system permissions that the permissions page lists (accessibility, screen recording) and its three
// commands. This platform grants neither as something a program asks for: X11 lets any client read the screen
// and send input, so the list is empty, a request does nothing and there is no settings page to open. The
// shapes stay those the page expects. Log lines go to larkspire_app_lib::permissions.
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::app {

enum class PermissionKind { Accessibility, ScreenRecording };
// Read from "accessibility" or "screenRecording", or from {"accessibility": null}.
constexpr auto json_enum(json::Tag<PermissionKind>)
{
    return json::enumeration<PermissionKind>("accessibility", "screenRecording");
}
// "Accessibility", "ScreenRecording": the names log lines show.
std::string_view debug_name(PermissionKind);

struct PermissionState {
    PermissionKind kind;
    bool is_granted;
};
// {"kind", "isGranted"}
nlohmann::ordered_json to_json(PermissionState const&);

// The jobs on the blocking pool: the states of the permissions this platform has (none), and a request for one
// (nothing to do).
Result<std::vector<PermissionState>> query_permissions();
Result<> request_permission_of_system(PermissionKind);

// Bodies of the commands, run as tasks: the list of PermissionState (the empty list, also when the query
// fails); a request, whose failure is logged, replying null.
boost::asio::awaitable<nlohmann::ordered_json> get_permissions(Runtime&);
boost::asio::awaitable<nlohmann::ordered_json> request_permission(Runtime&, PermissionKind);
// Run at once: opens nothing; null.
nlohmann::ordered_json open_permission_settings(PermissionKind);

} // namespace larkspire::app
