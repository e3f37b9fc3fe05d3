// What the application frame is built from: the application's configuration, fixed at build time, the pages it
// serves to its web views and which of its windows may call which commands.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/embedded_ui.h"

namespace larkspire::framework {

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string description;
    std::vector<std::string> deep_link_schemes; // "larkspire" for URLs "larkspire://…"
    std::string updater_public_key;             // minisign public key of update packages
};

// The windows whose label matches one of `windows` may call the `commands`. A pattern is a label, or a prefix
// followed by "*" ("progress-*").
struct CommandGrant {
    std::vector<std::string> windows;
    std::vector<std::string> commands;
};

struct Context {
    AppConfig config;
    // Served under the app's own URI scheme; nothing is read from disk.
    std::span<EmbeddedFile const> pages = embedded_pages();
    // Injected into the app's own pages only, before their scripts run.
    std::string_view bridge_script = embedded_bridge_script();
    // A command that no grant allows for the calling window is refused; without grants, every one is.
    std::vector<CommandGrant> grants = {};
};

} // namespace larkspire::framework
