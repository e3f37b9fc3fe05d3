// What the browser operations of an execution reach beyond the execution's own context: the IPC listener with the
// extensions' clients, the user's windows, the progress windows' text line, the upload queues, the localhost
// bridge's pairing, and where the browsers keep their profiles. Each part can be replaced in tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native_messaging/browser_type.h"
#include "native_messaging/listener.h"
#include "rpa/desktop/windows.h"
#include "rpa/engine/host_call.h"
#include "rpa/media/upload_queue.h"

namespace larkspire::rpa {
class RpaContext;
} // namespace larkspire::rpa

namespace larkspire::rpa::browser {

using native_messaging::BrowserType;
using native_messaging::IpcListener;

inline constexpr std::string_view browser_target = "larkspire_app_lib::rpa::browser";

// A window that the search looks at: the active window or an open browser window.
struct BrowserWindow {
    std::string title;
    std::string process_name; // Empty when the process can't be looked up.
    platform::DesktopWindow window = 0;
    std::uint32_t process_id = 0; // 0 when unknown.
    friend bool operator==(BrowserWindow const&, BrowserWindow const&) = default;
};

// Where the browsers keep their profiles: the base folder of the table (the XDG config folder on Linux); none
// when it can't be told, and then no browser has a data folder.
struct ProfileRoots {
    std::optional<std::filesystem::path> config_home;
    // ${XDG_CONFIG_HOME}, else ${HOME}/.config, else none.
    static ProfileRoots from_environment();
};

struct BrowserEnvironment {
    // The agent's listener; null while none runs.
    std::function<std::shared_ptr<IpcListener>()> listener = native_messaging::listener::running;
    // The user's windows; null without a display (no window is then ever found).
    std::shared_ptr<desktop::Windows> windows;
    // The progress windows' text line: read (none when no progress is shown) and replaced (none clears it).
    std::function<std::optional<std::string>()> progress_text = [] { return std::nullopt; };
    std::function<void(std::optional<std::string>)> set_progress_text = [](std::optional<std::string>) {};
    // The process's upload queues by default: logs "{} queued for upload" and queues the item due now.
    std::function<void(std::shared_ptr<ExecutionBackend>, upload::UploadKind, upload::PreparedBody, std::string name,
        std::uint32_t max_retries)>
        queue_upload = [](std::shared_ptr<ExecutionBackend> backend, upload::UploadKind kind, upload::PreparedBody body,
                           std::string name, std::uint32_t max_retries) {
            upload::UploadQueues::process().queue_upload(
                std::move(backend), kind, std::move(body), std::move(name), max_retries);
        };
    // The localhost bridge's pairing of a browser window (true: paired); none pairs nothing (tests).
    std::function<api::HostResult<bool>(RpaContext&, IpcListener&, BrowserType, std::optional<BrowserWindow> const&)>
        pair_with_bridge;
    ProfileRoots profiles = ProfileRoots::from_environment();
    // The identifier of the extension whose storage the profiles hold.
    std::string extension_id;
    // Further texts masked in archived storage files beside the log secrets: the localhost bridge's key, in the
    // forms in which the extension stores it.
    std::function<std::vector<std::string>()> archive_secrets;
    // The largest storage archive uploaded, after compression.
    std::size_t archive_limit = 20'971'520;
};

} // namespace larkspire::rpa::browser
