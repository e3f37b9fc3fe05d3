// framework::TrayIcon as a StatusNotifierItem on the session bus (GDBus), with its menu exported through the
// com.canonical.dbusmenu interface. The item registers with the desktop's StatusNotifierWatcher, and again each
// time a watcher appears; while there is none, the desktop shows no icon and the agent runs on without it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/tray.h"
#include "platform/linux/gtk_event_loop.h"

namespace larkspire::platform::linux {

inline constexpr char item_path[] = "/StatusNotifierItem";
inline constexpr char menu_path[] = "/MenuBar";

// Event-loop thread: connects to the session bus and exports the item; fails without a session bus.
Result<std::shared_ptr<framework::TrayIcon>> create_sni_tray_icon(std::shared_ptr<GtkEventLoop> loop,
    std::chrono::milliseconds call_deadline, framework::TrayIconOptions options,
    std::function<void(std::string const& item_id)> on_menu_item);

} // namespace larkspire::platform::linux
