// The commands of the web pages: the only way from the pages to the agent. A call names one of 24 commands
// (exactly, with case), passes a JSON object of arguments and gets one JSON reply or a rejection text. Each
// command runs at once on the main thread (short work under short locks) or as a task on the runtime. The
// caller's window must be one of the app's own (command_access.h).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/json.h"
#include "framework/app_frame.h"
#include "proxy/proxy_settings.h"

namespace larkspire {
class Runtime;
}

namespace larkspire::app {

enum class Runs { AtOnce, Task };

struct CommandInfo {
    std::string_view name;
    Runs runs;
};

// The 24 commands in the order of their names.
std::span<CommandInfo const> command_table();
// The command of exactly that name; nullptr for any other.
CommandInfo const* find_command(std::string_view name);

// The frame's command handler: refuses unknown names and windows that aren't the app's own, reads the command's
// arguments (a missing or mistyped one rejects the call, naming the argument and the command, and no body runs),
// then runs the body at once or starts it as a task on the app's runtime; the reply comes exactly once. Task
// commands are rejected while there is no runtime.
void dispatch_command(AppHandle const&, framework::Invoke);
void dispatch_command(AppHandle const&, framework::Invoke, Runtime* runtime);

// The argument `settings` of save_proxy_settings: the proxy page's form.
using settings::ProxySettingsInput;

// The proxy that the last proxy lookup found in the agent's way, with its flags.
struct ProxyStatus {
    std::string url;
    bool needs_login = false;
    bool is_manual = false;
    bool has_login = false;
};
// {"host", "port", "needsLogin", "isManual", "hasLogin"}, the port the URL's own or its scheme's default (http
// and ws 80, https and wss 443, ftp 21); null without a status, or when the URL gives no host or no port.
nlohmann::ordered_json proxy_status_reply(std::optional<ProxyStatus> const&);

// answer_update_offer: only the first answer to one showing of the update window counts. Takes the flag that
// the window waits for an answer, leaving it false; when it was set gives `answer(is_install)`, else false.
bool answer_update_offer(std::atomic<bool>& window_waits, bool is_install, std::function<bool(bool)> const& answer);

} // namespace larkspire::app
