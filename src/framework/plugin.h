// The plug-ins of the application frame and their settings. The frame initialises them in the order in which
// they were registered.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/app_handle.h"

namespace larkspire::framework {

// Called on the main thread once per second start, with the new process's arguments (program path first) and its
// working folder.
using SecondStartCallback
    = std::function<void(AppHandle const&, std::vector<std::string> arguments, std::string working_folder)>;

struct SingleInstancePlugin {
    SecondStartCallback on_second_start;
};
// FIXME: the log pipeline decides what the frame's own records go through (levels, filter, output); until then they
// go through the logging facade as they are.
struct LogPlugin { };
struct DeepLinkPlugin {
    std::vector<std::string> schemes;
};
struct AutostartPlugin {
    std::vector<std::string> launch_arguments; // Added to the command line when the agent starts at login.
};
struct OpenerPlugin { };
struct DialogPlugin { };
struct UpdaterPlugin {
    std::string public_key; // minisign public key against which update packages are verified
};
struct StorePlugin { };

// The alternatives are in the order of PluginKind.
using Plugin = std::variant<SingleInstancePlugin, LogPlugin, DeepLinkPlugin, AutostartPlugin, OpenerPlugin,
    DialogPlugin, UpdaterPlugin, StorePlugin>;

enum class PluginKind { SingleInstance, Log, DeepLink, Autostart, Opener, Dialog, Updater, Store };

inline PluginKind kind_of(Plugin const& plugin)
{
    return static_cast<PluginKind>(plugin.index());
}

inline std::string_view plugin_name(PluginKind kind)
{
    static constexpr std::array<std::string_view, std::variant_size_v<Plugin>> names { "single-instance", "log",
        "deep-link", "autostart", "opener", "dialog", "updater", "store" };
    return names[static_cast<std::size_t>(kind)];
}

} // namespace larkspire::framework
